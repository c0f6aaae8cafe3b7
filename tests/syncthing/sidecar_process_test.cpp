// The launcher, drain task and tree kill with small stand-in programs, so
// every fault shows in milliseconds and no Syncthing is needed.
#include "syncthing/sidecar.h"

#include "scoped_env.h"
#include "syncthing_support.h"

#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

namespace pelmor::syncthing {
namespace {

using testing::eventually;
using testing::process_exists;
using testing::process_tree;
using testing::run;

// What each open descriptor of `pid` points to.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
  }
  return fds;
}

TEST(SidecarProcess, child_gets_piped_standard_streams_and_no_other_descriptor) {
  Runtime runtime{2};
  testing::TempDir dir;
  // Opened without close-on-exec, as a careless library might.
  const int leaky = ::open((dir.path() / "leak").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaky, 3);
  auto child = spawn_process(runtime, "/bin/sleep", {"30"});
  ::close(leaky);
  ASSERT_TRUE(child) << child.error();
  const auto fds = open_descriptors(child->pid());
  for (int fd = 0; fd < 3; ++fd) {
    ASSERT_TRUE(fds.contains(fd)) << fd;
    EXPECT_TRUE(fds.at(fd).starts_with("pipe:")) << fd << " " << fds.at(fd);
  }
  // The program's own loader may hold a descriptor for a moment; none of
  // ours may be there.
  for (const auto& [fd, target] : fds) EXPECT_NE(target, (dir.path() / "leak").string()) << fd;
  EXPECT_EQ(run(runtime, kill_tree(std::move(*child))), Status{});
}

TEST(SidecarProcess, output_is_drained_and_the_ended_child_is_reaped) {
  Runtime runtime{2};
  // Far more than a pipe holds, on both streams: without draining this
  // child would block for ever.
  auto child =
      spawn_process(runtime, "/bin/sh", {"-c", "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2"});
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); })) << "still running or left as a zombie";
  // Killing what already ended and was reaped is no error.
  EXPECT_EQ(run(runtime, kill_tree(std::move(*child))), Status{});
}

TEST(SidecarProcess, releasing_the_handle_closes_stdin_and_leaves_the_process_running) {
  Runtime runtime{2};
  // cat ends when its standard input closes.
  auto cat = spawn_process(runtime, "/bin/cat", {});
  auto sleeper = spawn_process(runtime, "/bin/sleep", {"30"});
  ASSERT_TRUE(cat && sleeper);
  const pid_t cat_pid = cat->pid();
  const pid_t sleeper_pid = sleeper->pid();
  {
    ChildHandle released = std::move(*cat);
  }
  EXPECT_TRUE(eventually([&] { return !process_exists(cat_pid); }));
  {
    ChildHandle released = std::move(*sleeper);
  }
  EXPECT_TRUE(process_exists(sleeper_pid));
  // Only kill_tree ends it; a handle rebuilt from the bare pid still can.
  auto pidfd_holder = ChildHandle(sleeper_pid, -1);
  EXPECT_EQ(run(runtime, kill_tree(std::move(pidfd_holder))), Status{});
  EXPECT_TRUE(eventually([&] { return !process_exists(sleeper_pid); }));
}

// Who may receive the key follows the handle: the process started, while
// it runs the file started and until it ends, before anyone reaps it.
TEST(SidecarProcess, a_started_child_is_trusted_only_while_it_runs_the_file_it_was_started_from) {
  Runtime runtime{2};
  auto sleeper = spawn_process(runtime, "/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper) << sleeper.error();
  ASSERT_TRUE(sleeper->executable());
  EXPECT_EQ(running_as_started(*sleeper), std::optional<pid_t>(sleeper->pid()));

  // A program that makes itself another one (exec) is not what was started.
  auto shell = spawn_process(runtime, "/bin/sh", {"-c", "exec /bin/sleep 30"});
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_TRUE(eventually([&] { return executable_of(shell->pid()) == file_id("/bin/sleep"); }));
  EXPECT_EQ(running_as_started(*shell), std::nullopt);

  // Ended but not yet reaped (this test is its parent and waits to reap):
  // no longer trusted, while its pid is still its own.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ChildHandle ended(zombie, -1, ::pidfd_open(zombie, 0), file_id("/proc/self/exe"));
  ASSERT_GE(ended.pidfd(), 0);
  EXPECT_TRUE(eventually([&] { return !testing::process_running(zombie); }));
  ASSERT_TRUE(testing::process_exists(zombie));
  EXPECT_EQ(running_as_started(ended), std::nullopt);
  EXPECT_EQ(::waitpid(zombie, nullptr, 0), zombie);

  // Without a pidfd nothing names exactly that process: never trusted.
  EXPECT_EQ(running_as_started(ChildHandle(sleeper->pid(), -1)), std::nullopt);
  EXPECT_EQ(run(runtime, kill_tree(std::move(*sleeper))), Status{});
  EXPECT_EQ(run(runtime, kill_tree(std::move(*shell))), Status{});
}

TEST(SidecarProcess, kill_tree_ends_descendants_that_left_the_process_group) {
  Runtime runtime{2};
  // Like Syncthing's monitor: a child in a session of its own, which a kill
  // of the process or its group would miss, plus one that keeps forking.
  auto child = spawn_process(runtime, "/bin/sh",
                             {"-c", "setsid sleep 60 & sleep 60 & (while :; do sleep 0.01; done) & wait"});
  ASSERT_TRUE(child) << child.error();
  std::set<pid_t> tree;
  ASSERT_TRUE(eventually([&] { return (tree = process_tree(child->pid())).size() >= 5; }));
  const pid_t root = child->pid();
  EXPECT_EQ(run(runtime, kill_tree(std::move(*child))), Status{});
  for (pid_t pid : tree) EXPECT_FALSE(testing::process_running(pid)) << "process " << pid;
  // Ours is reaped by its drain task: not even a zombie stays.
  EXPECT_TRUE(eventually([&] { return !process_exists(root); }, std::chrono::seconds(2)));
}

TEST(SidecarProcess, missing_executable_gives_the_launchers_error_text) {
  Runtime runtime{2};
  testing::TempDir dir;
  testing::TempDir config;
  pelmor::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().string());
  const auto child = run(runtime, spawn_sidecar({runtime, "KEY"}, dir.path()));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  // The home is made all the same, before the launch (its generation is
  // what failed here).
  EXPECT_TRUE(std::filesystem::is_directory(config.path() / "pelmor-connect" / "syncthing"));
}

}  // namespace
}  // namespace pelmor::syncthing
