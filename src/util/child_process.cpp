/*
 * Creates pipes and launches programs through posix_spawn, with the child's descriptors and signal
 * state prepared as spawn actions and attributes. start_program does not wait for the child, so
 * the caller must reap the returned pid.
 */
#include "util/child_process.h"

#include "util/os_error.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace pelmor {

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec: only the ends dup2'ed onto 0, 1 and 2 reach a child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<pid_t> start_program(const std::vector<std::string>& argv, bool search_path, int in, int out,
                            int err) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child in the order added, so the standard streams must be in place
  // before everything from 3 up is closed.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Descriptors opened elsewhere in the agent without close-on-exec (by a
  // library, say) must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The spawn calls take non-const char pointers, hence a copy. The pointers refer into its
  // strings, so it must stay unchanged until the spawn returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> pointers;
  for (auto& arg : copy) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  pid_t pid = -1;
  const int rc = search_path
                     ? ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ)
                     : ::posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The spawn functions return the error number instead of setting errno, and both objects are
  // already released on either path.
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

}  // namespace pelmor
