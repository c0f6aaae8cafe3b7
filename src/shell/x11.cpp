#include "shell/x11.h"

#ifdef GDK_WINDOWING_X11
// Xlib spells its status type as a macro named like ours.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#undef Status
#endif

#include <string>

namespace pelmor::shell::x11 {

#ifdef GDK_WINDOWING_X11

namespace {

// GDK thaws a toplevel's updates at each MapNotify, to balance the freeze
// it made when it showed (or unmapped) the window itself. An XEmbed plug,
// such as the icon the AppIndicator library puts in an X tray when there is
// no StatusNotifier host, is mapped by its embedder instead: that first
// thaw finds nothing frozen and GDK prints a critical. A plug not yet
// mapped is frozen once as it is made, for the embedder's map to thaw.
gboolean freeze_plug_for_its_embedder(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_PLUG(object)) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(object));
    if (window != nullptr && !gdk_window_is_visible(window)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_freeze_toplevel_updates_libgtk_only(window);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }
  return TRUE;  // for every plug
}

}  // namespace

bool is_x11(GdkDisplay* display) { return display != nullptr && GDK_IS_X11_DISPLAY(display); }

void freeze_plugs_for_their_embedders() {
  if (!is_x11(gdk_display_get_default())) return;
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, freeze_plug_for_its_embedder, nullptr,
                             nullptr);
}

bool x_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!is_x11(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

IconFit x_tray_icon_fit(GtkStatusIcon* icon) {
  GdkDisplay* display = gdk_display_get_default();
  if (!is_x11(display)) return IconFit::gone;
  // The X tray's icon is GTK's deprecated status icon: only X trays take it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkRectangle laid_out{};
  gtk_status_icon_get_geometry(icon, nullptr, &laid_out, nullptr);
  const ::Window icon_window = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  gdk_x11_display_error_trap_push(display);
  const bool known = XGetGeometry(GDK_DISPLAY_XDISPLAY(display), icon_window, &root, &x, &y, &width, &height, &border, &depth) != 0;
  const bool gone = gdk_x11_display_error_trap_pop(display) != 0;
  if (gone || !known) return IconFit::gone;
  const bool same = laid_out.width == static_cast<int>(width) && laid_out.height == static_cast<int>(height);
  return same ? IconFit::fits : IconFit::other_size;
}

#else

bool is_x11(GdkDisplay*) { return false; }
void freeze_plugs_for_their_embedders() {}
bool x_tray_present() { return false; }
IconFit x_tray_icon_fit(GtkStatusIcon*) { return IconFit::gone; }

#endif

}  // namespace pelmor::shell::x11
