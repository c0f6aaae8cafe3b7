// The "main thread only" rules, checked: an entry that must run on the GTK
// main thread (the process's first thread, where the main loop runs) says
// so with assert_main_thread(). In the test and sanitized builds a call
// from another thread ends the program, naming the entry; a release build
// checks nothing.
#pragma once

#include <source_location>

namespace pelmor {

void assert_main_thread(std::source_location where = std::source_location::current());

}  // namespace pelmor
