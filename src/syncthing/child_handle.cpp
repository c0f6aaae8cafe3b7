/*
 * Closes the descriptors the handle owns, each at most once, without signalling the process.
 */
#include "syncthing/child_handle.h"

#include <unistd.h>

namespace pelmor {

void ChildHandle::close_stdin() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
}

void ChildHandle::release() {
  close_stdin();
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

}  // namespace pelmor
