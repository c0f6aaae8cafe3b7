// The enrollment's life with a stand-in Syncthing (syncthing_standin.sh,
// beside this executable where the agent looks for its Syncthing): the
// supervision's pauses over a Syncthing that ends at once, and work of an
// enrollment that has ended, which must neither be kept nor left running.
#include "session/session.h"

#include "recording_voice.h"
#include "run_sync.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelmor::session {
namespace {

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelmor-session-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    fs::create_directories(standin());
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("PELMOR_STANDIN_DIR", standin().string());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path standin() const { return root_ / "standin"; }
  void touch(const char* name) const { std::ofstream(standin() / name).put('\n'); }

  // The stand-in's "serve" starts, in nanoseconds of the real-time clock.
  std::vector<std::int64_t> starts() const {
    std::vector<std::int64_t> times;
    std::ifstream in(standin() / "starts");
    for (std::int64_t t; in >> t;) times.push_back(t);
    return times;
  }

  // Polls `done` for at most a minute; the pace of the machine does not
  // decide the outcome.
  template <class F>
  static bool eventually(F done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // Processes, not yet ended, whose command line names this test's files.
  std::vector<pid_t> running_on_root() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (args.find(root_.string()) == std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() &&
          (line[close + 2] == 'Z' || line[close + 2] == 'X'))
        continue;
      found.push_back(pid);
    }
    return found;
  }

  std::size_t kept_loops() {
    return state_.enrollment.with([](const Enrollment& enrollment) { return enrollment.loops.size(); });
  }
  bool syncthing_stored() {
    return state_.enrollment.with(
        [](const Enrollment& enrollment) { return enrollment.syncthing.has_value(); });
  }

  static syncthing::RestartPolicy short_policy() {
    syncthing::RestartPolicy policy;
    policy.first_pause = 100ms;
    policy.longest_pause = 400ms;
    policy.settle = 60s;
    return policy;
  }

  fs::path root_;
  pelmor::testing::ScopedEnv env_;
  Runtime runtime_{2};
  AppState state_{LocalConfig{}};
  // Nothing here reaches the cloud: the heartbeat of an ended enrollment never starts.
  pelmor::testing::RecordingVoice voice_;
  Context context_{runtime_, state_, voice_, "http://127.0.0.1:9"};
};

TEST_F(Session, supervision_doubles_its_pause_over_fast_failures_up_to_the_longest) {
  touch("gate");
  const std::uint64_t generation = begin_new_enrollment(context_);
  supervise_sidecar(context_, generation, {runtime_, "key"}, /*start_first=*/true, short_policy());
  ASSERT_TRUE(eventually([&] { return starts().size() >= 6; })) << starts().size() << " starts";
  begin_new_enrollment(context_);
  EXPECT_EQ(kept_loops(), 0u);

  const std::vector<std::int64_t> at = starts();
  // Each start of a Syncthing that ended at once is a fast failure: the
  // pause before the next one doubles from the first to the longest.
  const std::vector<std::chrono::milliseconds> pauses = {100ms, 200ms, 400ms, 400ms, 400ms};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    const auto gap = std::chrono::nanoseconds(at[i + 1] - at[i]);
    EXPECT_GE(gap, pauses[i]) << "between start " << i << " and " << i + 1;
  }
}

TEST_F(Session, work_of_an_ended_enrollment_is_neither_kept_nor_started) {
  touch("gate");
  const std::uint64_t ended = begin_new_enrollment(context_);
  begin_new_enrollment(context_);

  start_heartbeat(context_, ended, "token");
  supervise_sidecar(context_, ended, {runtime_, "key"}, /*start_first=*/true, short_policy());
  const Started started =
      pelmor::testing::run_sync(runtime_, start_syncthing(context_, ended, {runtime_, "key"}));

  EXPECT_EQ(started.outcome, Start::stale);
  EXPECT_EQ(kept_loops(), 0u);
  EXPECT_FALSE(syncthing_stored());
  EXPECT_FALSE(fs::exists(standin() / "generating")) << "a Syncthing was started for an ended enrollment";
}

TEST_F(Session, a_syncthing_whose_enrollment_ends_while_it_starts_is_killed_not_stored) {
  touch("live");
  const std::uint64_t generation = begin_new_enrollment(context_);
  auto started = boost::asio::co_spawn(
      runtime_.executor(), start_syncthing(context_, generation, {runtime_, "key"}), boost::asio::use_future);
  // The start is under way (its home being made) when a new enrollment begins.
  ASSERT_TRUE(eventually([&] { return fs::exists(standin() / "generating"); }));
  begin_new_enrollment(context_);
  touch("gate");

  EXPECT_EQ(started.get().outcome, Start::stale);
  EXPECT_FALSE(syncthing_stored());
  EXPECT_EQ(running_on_root(), std::vector<pid_t>{}) << "the stale Syncthing still runs";
}

}  // namespace
}  // namespace pelmor::session
