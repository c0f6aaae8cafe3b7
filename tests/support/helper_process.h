// A helper program of the tests (a loopback peer written in Python, say),
// tied to this process: its standard input is a pipe whose writing end we
// hold, so it exits when we let go of it, even when a test crashes; the first
// line it prints is its ready line, JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pelmor::testing {

class HelperProcess {
 public:
  // Starts argv[0] with argv and waits at most `limit` for its ready line.
  // Throws std::runtime_error when it cannot start or stays silent.
  explicit HelperProcess(std::vector<std::string> argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  const nlohmann::json& ready() const { return ready_; }

  // Closes its input and kills it at once.
  void stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json ready_;
};

}  // namespace pelmor::testing
