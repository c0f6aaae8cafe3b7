// The handle of a started Syncthing process: its process id, a pidfd that
// names exactly that process (so a signal never reaches a recycled pid), the
// file it was started from, and the write end of its standard-input pipe. Releasing the handle closes the
// pipe and the pidfd and does not stop the process; kill_tree (sidecar.h)
// stops it.
#pragma once

#include "util/unique_fd.h"

#include <sys/types.h>

#include <optional>

namespace pelmor {

// A file by device and inode: what a process runs, whatever its command
// line says.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

class ChildHandle {
 public:
  // No process (a placeholder for code that needs a default value).
  ChildHandle() = default;
  // Takes ownership of both descriptors; either may be -1.
  ChildHandle(pid_t pid, int stdin_fd, int pidfd = -1, std::optional<FileId> executable = {})
      : pid_(pid), stdin_(stdin_fd), pidfd_(pidfd), executable_(executable) {}

  pid_t pid() const { return pid_; }
  // -1 when the kernel gave none; users then fall back to the pid.
  int pidfd() const { return pidfd_.get(); }
  // The file started, as it was just before the start; nothing if unknown.
  const std::optional<FileId>& executable() const { return executable_; }

  // Closes the standard-input pipe; the process keeps running.
  void close_stdin() { stdin_.reset(); }

 private:
  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd pidfd_;
  std::optional<FileId> executable_;
};

}  // namespace pelmor
