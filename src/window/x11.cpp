#include "window/x11.h"

#ifdef GDK_WINDOWING_X11
// Xlib spells its status type as a macro named like ours.
#include <gdk/gdkx.h>
#undef Status
#endif

namespace pelmor::window::x11 {

#ifdef GDK_WINDOWING_X11

namespace {

bool on_x11(GtkWidget* window) { return GDK_IS_X11_DISPLAY(gtk_widget_get_display(window)); }

gboolean size_back(GtkWidget* window, GdkEventConfigure* event, gpointer) {
  GtkRequisition wanted{};
  gtk_widget_get_preferred_size(window, nullptr, &wanted);
  if (event->width != wanted.width || event->height != wanted.height) {
    gdk_window_resize(gtk_widget_get_window(window), wanted.width, wanted.height);
  }
  return FALSE;
}

}  // namespace

std::optional<std::pair<int, int>> position(GtkWidget* window) {
  if (!on_x11(window) || !gtk_widget_get_mapped(window)) return std::nullopt;
  std::pair<int, int> at;
  gtk_window_get_position(GTK_WINDOW(window), &at.first, &at.second);
  return at;
}

guint32 present_time(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(gdk_window);
}

void complete_startup(GtkWidget* window, const std::string& token) {
  if (!token.empty() && on_x11(window)) gdk_notify_startup_complete_with_id(token.c_str());
}

void hold_size(GtkWidget* window) {
  if (on_x11(window)) g_signal_connect(window, "configure-event", G_CALLBACK(size_back), nullptr);
}

#else

std::optional<std::pair<int, int>> position(GtkWidget*) { return std::nullopt; }
guint32 present_time(GtkWidget*) { return GDK_CURRENT_TIME; }
void complete_startup(GtkWidget*, const std::string&) {}
void hold_size(GtkWidget*) {}

#endif

}  // namespace pelmor::window::x11
