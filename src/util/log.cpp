/*
 * Builds the whole line first, then writes it unbuffered to standard error, resuming after short
 * or interrupted writes and silently dropping the rest on other failures.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace pelmor {

void Log::say(std::string_view text) const {
  std::string line = "[pelmor-connect] ";
  line.append(subsystem_).append(": ").append(text).push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace pelmor
