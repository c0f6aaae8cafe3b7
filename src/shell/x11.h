// What only X11 does in the core, in one place: the X tray (the older
// XEmbed tray the AppIndicator library falls back to) and GDK's map of the
// plug it embeds. On another display, or a GTK built without X11, each of
// these does nothing and answers as if there were no X tray.
//
// Threads: main thread (GDK).
#pragma once

#include <gtk/gtk.h>

namespace pelmor::shell::x11 {

// Whether `display` is an X display.
bool is_x11(GdkDisplay* display);

// On an X display, keeps GDK from thawing an XEmbed plug it never froze
// (the X tray's icon, mapped by its embedder): a plug is frozen once as it
// is made, for the embedder's map to thaw. Once, at start.
void freeze_plugs_for_their_embedders();

// Whether an X tray holds its selection on the default screen.
bool x_tray_present();

// How the X tray laid the icon out, against the size of its X window.
enum class IconFit {
  fits,
  other_size,  // laid out at a size other than its window's: dock it again
  gone,        // its window is no more, or this is no X tray icon
};
IconFit x_tray_icon_fit(GtkStatusIcon* icon);

}  // namespace pelmor::shell::x11
