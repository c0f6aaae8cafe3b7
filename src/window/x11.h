// What only X11 does in the window process, in one place: the window's
// place, the X server's time for a present, the launcher's startup
// notification and a size held against X clients. On another display, or
// a GTK built without X11, each of these does nothing.
//
// Threads: main thread (GDK).
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>

namespace pelmor::window::x11 {

// Where `window` is on the screen while it is there (mapped) on an X
// display; a Wayland client cannot know it.
std::optional<std::pair<int, int>> position(GtkWidget* window);

// The time a present of `window` carries: the X server's, not "now", since
// window managers refuse focus to a request with no timestamp when it comes
// from another launch; GDK_CURRENT_TIME elsewhere.
guint32 present_time(GtkWidget* window);

// Completes the launcher's startup notification `token` (its busy cursor),
// which the later launch ended before it could.
void complete_startup(GtkWidget* window, const std::string& token);

// Window managers honour the size hints; an X client that resizes `window`
// behind their back (or a session without one) gets it sized back to what
// it asks for.
void hold_size(GtkWidget* window);

}  // namespace pelmor::window::x11
