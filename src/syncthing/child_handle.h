// The handle of a started Syncthing process: its process id, a pidfd that
// names exactly that process (so a signal never reaches a recycled pid), and
// the write end of its standard-input pipe. Releasing the handle closes the
// pipe and the pidfd and does not stop the process; kill_tree (sidecar.h)
// stops it.
#pragma once

#include <sys/types.h>

#include <utility>

namespace pelmor {

class ChildHandle {
 public:
  // Takes ownership of both descriptors; either may be -1.
  ChildHandle(pid_t pid, int stdin_fd, int pidfd = -1)
      : pid_(pid), stdin_fd_(stdin_fd), pidfd_(pidfd) {}
  ChildHandle(ChildHandle&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        stdin_fd_(std::exchange(other.stdin_fd_, -1)),
        pidfd_(std::exchange(other.pidfd_, -1)) {}
  ChildHandle& operator=(ChildHandle&& other) noexcept {
    if (this != &other) {
      release();
      pid_ = std::exchange(other.pid_, -1);
      stdin_fd_ = std::exchange(other.stdin_fd_, -1);
      pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
  }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle() { release(); }

  pid_t pid() const { return pid_; }
  // -1 when the kernel gave none; users then fall back to the pid.
  int pidfd() const { return pidfd_; }

  // Closes the standard-input pipe; the process keeps running.
  void close_stdin();

 private:
  void release();

  pid_t pid_;
  int stdin_fd_;
  int pidfd_;
};

}  // namespace pelmor
