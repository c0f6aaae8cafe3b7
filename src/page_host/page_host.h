// The window process (src/window) starts without WebKit: loading and
// relocating WebKit's libraries alone takes longer than opening the display
// and showing the window with the page's picture. Once that picture is on
// the screen, it loads the page view (src/webview, the shared object
// webview/pelmor-connect-webview.so beside it) and hands it a PageHost:
// the view makes WebKit's context and view, puts the view under the
// picture and takes the page over.
//
// Both sides are built together; the object is opened through the
// descriptor the agent hands the window process (module_fd), so a window
// process always loads the build of the agent that started it, even after
// an update replaced the files.
//
// Threads: main thread only.
#pragma once

#include "util/result.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pelmor::page_host {

// Its file, from the window program's directory. In a folder of its own: a
// shared object right under /usr/lib/<package> would have the package
// tools run ldconfig, which a private module does not need.
inline constexpr std::string_view module_file = "webview/pelmor-connect-webview.so";
// The descriptor of the module's file in the window process.
inline constexpr int module_fd = 5;
inline constexpr std::string_view module_fd_option = "--view-fd=";
// The module's one exported function, an AttachPageView.
inline constexpr const char* attach_symbol = "pelmor_attach_page_view";

struct PageHost {
  // The page and how it is served.
  std::string identifier;  // "cloud.pelmor.connect", for WebDriver's sessions
  std::string version;
  std::string entry;  // the page's file, "index.html"
  std::string content_security_policy;
  std::string resource_prefix;  // GResource path holding page/
  int width = 440;
  int height = 640;
  // The confirmation dialog's title and buttons.
  std::string title;
  std::string confirm_cancel_label;
  std::string confirm_accept_label;
  // The page's bridge: the script injected at document start and the
  // name of its message channel.
  std::string bridge_script;
  std::string bridge_channel;
  // Automation builds: WebKit's own context and settings, for the benchmark.
  bool webkit_defaults = false;
  // How long hidden before the page is handed over and the process ends.
  std::chrono::milliseconds release_delay{30000};

  // The window, the overlay the view goes in, and the cover over it. The
  // cover is shown and paints `picture` (white where there is none) until
  // the view takes it over.
  GtkWindow* window = nullptr;
  GtkOverlay* frame = nullptr;
  GtkWidget* cover = nullptr;
  // The page's state from the window process before (JSON; empty: a cold
  // start) and its picture (taken by the view; may be null).
  std::string state;
  cairo_surface_t* picture = nullptr;

  // WebKit's context exists, before anything starts its web process: the
  // window process gives back what it changed in the environment for its
  // own start.
  std::function<void()> web_context_made;
  // A page call (its JSON text): answered once, on the main thread.
  std::function<void(std::string message, std::function<void(Result<std::string>)> answered)> invoke;
  // Whether a page call is still unanswered, or the window's own dialog open.
  std::function<bool()> busy;
  // Each new state the page gives while shown.
  std::function<void(const std::string& state)> keep_state;
  // The page released behind the hidden window: its state and picture.
  std::function<void(const std::string& state, cairo_surface_t* picture)> hand_over;
  // Automation builds: a WebDriver session closed the view.
  std::function<void()> view_closed;
};

// What the cover paints: the picture at its own size from the top left
// corner, over white where the cover is larger (or there is no picture);
// never scaled.
inline void paint_cover(cairo_t* cr, cairo_surface_t* picture) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (picture != nullptr) {
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
  }
}

// Takes the page over; an error's text when it cannot. The host lives as
// long as the process.
using AttachPageView = Status (*)(PageHost& host);

}  // namespace pelmor::page_host
