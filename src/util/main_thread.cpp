/*
 * Ends the program when the kernel's id for the calling thread differs from the process id, since
 * on Linux the two are equal only on the first thread.
 */
#include "util/main_thread.h"

#include "util/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pelmor {

void assert_main_thread([[maybe_unused]] std::source_location where) {
#ifdef PELMOR_THREAD_CHECKS
  if (::syscall(SYS_gettid) == ::getpid()) return;
  Log{"threads"}.say(std::string(where.function_name()) + " (" + where.file_name() + ":" +
                     std::to_string(where.line()) + ") is for the main thread only, called from another");
  std::abort();
#endif
}

}  // namespace pelmor
