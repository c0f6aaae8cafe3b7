/*
 * Starts a child with its input and output on pipes, then blocks until it has printed one full
 * line, which is parsed as JSON and kept. stop() serves failed starts, the destructor and callers
 * alike, so it has to cope with a child that never ran or is already gone.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace pelmor::testing {

HelperProcess::HelperProcess(std::vector<std::string> args, std::chrono::milliseconds limit) {
  int out[2], in[2];
  // Close-on-exec keeps these ends out of other children; the dup2 copies made below for this
  // child do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the writing end closed, a child that dies early shows up as end of file in
  // the loop below, not as a wait for the full limit.
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    close(out[0]);
    stop();
    throw std::runtime_error("cannot start " + args[0]);
  }

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error(args.size() > 1 ? args[1] + " did not start" : args[0] + " did not start");
  }
  ready_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
}

HelperProcess::~HelperProcess() { stop(); }

void HelperProcess::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  // Passing -1 to kill would signal every process we may signal; this guard also makes a second
  // stop() do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace pelmor::testing
