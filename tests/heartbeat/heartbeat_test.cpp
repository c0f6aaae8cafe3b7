// The heartbeat loop against the test cloud server over real HTTPS, with
// standard error captured in a file for the length of each test.
#include "heartbeat/heartbeat.h"

#include "cloud_server_fixture.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace pelmor::heartbeat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using pelmor::testing::CloudServer;
using pelmor::testing::ScopedEnv;

// Points file descriptor 2 at a file, as the loop writes to it directly.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = std::filesystem::temp_directory_path() / ("pelmor-stderr-" + std::to_string(getpid()));
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::filesystem::remove(path_);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<std::string> wait_for_lines(std::size_t count) const {
    for (int i = 0; i < 750 && lines().size() < count; ++i) std::this_thread::sleep_for(20ms);
    return lines();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("SSL_CERT_FILE", server_.ca_file()); }

  CloudServer server_;
  ScopedEnv env_;
  StderrCapture captured_;
  // Declared last: destroyed first, which ends the loops before the capture.
  std::unique_ptr<Runtime> runtime_ = std::make_unique<Runtime>(2);
};

TEST_F(Heartbeat, first_beat_goes_at_once_with_the_token_and_a_2xx_prints_nothing) {
  server_.add_token("tok en/1");
  start_loop(*runtime_, server_.url() + "//", "tok en/1", 1h);
  auto beats = server_.wait_for_requests("/connect/heartbeat", 1);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["method"], "POST");
  EXPECT_EQ(beats[0]["path"], "/connect/heartbeat");
  EXPECT_EQ(beats[0]["body"], "password=tok+en%2F1");
  EXPECT_EQ(pelmor::testing::header_of(beats[0], "Content-Type"), "application/x-www-form-urlencoded");

  server_.add_token("t2");
  start_loop(*runtime_, server_.url(), "t2", 50ms);
  server_.wait_for_requests("/connect/heartbeat", 4);  // several answered beats of the second loop
  runtime_.reset();
  EXPECT_EQ(captured_.text(), "");
}

TEST_F(Heartbeat, refused_token_logs_one_line_per_attempt) {
  start_loop(*runtime_, server_.url(), "revoked", 50ms);
  ASSERT_GE(server_.wait_for_requests("/connect/heartbeat", 3).size(), 3u);
  const auto lines = captured_.wait_for_lines(2);
  runtime_.reset();
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, "[pelmor-connect] heartbeat: heartbeat_failed_403 Forbidden");
  }
}

TEST_F(Heartbeat, unreachable_server_logs_the_send_error_and_keeps_going) {
  const std::string dead = pelmor::testing::dead_url();
  start_loop(*runtime_, dead + "/", "tok", 50ms);
  const auto lines = captured_.wait_for_lines(3);
  runtime_.reset();
  ASSERT_GE(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line,
              "[pelmor-connect] heartbeat: error sending request for url (" + dead + "/connect/heartbeat)");
  }
}

TEST_F(Heartbeat, period_runs_from_the_start_of_each_beat_so_a_slow_answer_does_not_push_the_next) {
  // Each answer takes 0.6 s and the period is 0.8 s: starts stay 0.8 s apart
  // (not the 1.4 s of a period counted from each answer).
  server_.script({{"method", "POST"}, {"path", "/connect/heartbeat"}, {"status", 500}, {"delay", 0.6}});
  start_loop(*runtime_, server_.url(), "tok", 800ms);
  const auto beats = server_.wait_for_requests("/connect/heartbeat", 4);
  ASSERT_EQ(beats.size(), 4u);
  for (int i = 1; i < 4; ++i) {
    const double gap = beats[i]["time"].get<double>() - beats[i - 1]["time"].get<double>();
    EXPECT_GE(gap, 0.7) << "beat " << i;
    EXPECT_LT(gap, 1.2) << "beat " << i;
  }
  const auto lines = captured_.wait_for_lines(2);
  runtime_.reset();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[pelmor-connect] heartbeat: heartbeat_failed_500 Internal Server Error");
}

TEST_F(Heartbeat, a_server_that_never_answers_costs_each_beat_its_time_limit_and_the_pace_holds) {
  // Every beat would be answered only after 30 s; each is given up at 0.3 s.
  server_.script({{"method", "POST"}, {"path", "/connect/heartbeat"}, {"delay", 30}});
  start_loop(*runtime_, server_.url(), "tok", 1s, 300ms);
  const auto beats = server_.wait_for_requests("/connect/heartbeat", 3);
  ASSERT_EQ(beats.size(), 3u);
  for (int i = 1; i < 3; ++i) {
    const double gap = beats[i]["time"].get<double>() - beats[i - 1]["time"].get<double>();
    EXPECT_GE(gap, 0.9) << "beat " << i;
    EXPECT_LT(gap, 1.5) << "beat " << i;
  }
  const auto lines = captured_.wait_for_lines(2);
  runtime_.reset();
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, "[pelmor-connect] heartbeat: error sending request for url (" + server_.url() +
                        "/connect/heartbeat)");
  }
}

}  // namespace
}  // namespace pelmor::heartbeat
