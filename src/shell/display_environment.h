// The resident process's display environment: GDK's GL off, and a GTK theme
// of its own until it draws something.
// - GDK's X11 back end picks its visuals through GLX when it opens the
//   display, and that loads the system's GL driver (Mesa's pulls in LLVM:
//   8 MiB of relocated pages) into a process that never draws with GL.
// - GTK parses its theme into every process that makes a widget; this
//   process only makes the tray's menu, which the desktop's panel draws.
// GTK 3 reads both from the environment only (GDK_GL, GTK_THEME): set for
// this process's GTK, then given back for the programs it starts.
#pragma once

namespace pelmor::shell {

// GDK_GL=disable and the resident theme, the user's own values kept. Call
// first thing in main, while the process has one thread: setenv is not
// thread-safe.
void use_resident_display_environment();

// Once GTK has opened the display and made its settings: the user's values
// back, so that what the agent starts (Syncthing, the window process, the
// file manager, its successor) gets the environment it was given. Only a
// value is replaced or removed, never the environment grown, so the bus
// threads running by then never read a freed table. Main thread, once.
void give_back_display_environment();

// The process is about to draw widgets (the older X tray's icon and its
// menu): the desktop's theme for them. Main thread.
void load_desktop_theme();

}  // namespace pelmor::shell
