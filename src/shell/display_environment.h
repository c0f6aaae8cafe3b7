// GDK's GL, off in the resident process. GDK's X11 back end picks its
// visuals through GLX when it opens the display, and that loads the
// system's GL driver (Mesa's pulls in LLVM: 8 MiB of relocated pages) into
// a process that never draws with GL. GTK 3 reads GDK_GL only from the
// environment, once, as it opens the display.
#pragma once

namespace pelmor::shell {

// GDK_GL=disable for this process's GTK, the user's own value kept. Call
// first thing in main, while the process has one thread: setenv is not
// thread-safe.
void turn_off_gdk_gl();

// GTK has opened the display: the user's value back, so that what the agent
// starts (Syncthing, the window process, the file manager, its successor)
// gets the environment it was given. Only a value is replaced or removed,
// never the environment grown, so the bus threads running by then never
// read a freed table. Main thread, once.
void give_back_gdk_gl();

}  // namespace pelmor::shell
