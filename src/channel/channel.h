// The private channel between the resident core (`pelmor-connect`) and its
// window process (`pelmor-connect-window`): a D-Bus peer-to-peer connection
// over one end of a socket pair each, never the session bus, for the
// control calls. Its two interfaces are described here; docs/architecture.md
// says who calls what. The page's own calls go on a second socket pair with
// a small framing of their own (page_calls.h), outside D-Bus's threads.
// GIO only: the core that links this never maps WebKit.
#pragma once

#include "util/result.h"

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace pelmor::channel {

// The descriptor the window process finds its end of the channel on.
inline constexpr int window_fd = 3;
inline constexpr std::string_view fd_option = "--channel-fd=";

// Names derived from the build's application id, "cloud.pelmor.connect":
// "/cloud/pelmor/connect/Core", "cloud.pelmor.connect.Core", ...
struct Names {
  std::string core_path;
  std::string core_interface;
  std::string window_path;
  std::string window_interface;
  // The error a refused call answers with (a window program of another
  // version); its message is the text of the refusal.
  std::string failed_error;
};
Names names(std::string_view identifier);

// Interface descriptions, parsed once, alive for the process.
//
// Core (exported by the core):
//   Hello(s version) -> (s settings, s state, ay picture, b show, s token, i x, i y)
//   KeepState(s state)
//   Release(s state, ay picture, i x, i y) -> (b end)
// x and y: where the window was (X11), for the next one; -1: not known.
//   CloseRequested()
//   ViewClosed()
// Window (exported by the window process):
//   Show(), Hide(), Focus(s token)
//   PickFolder() -> (b chosen, s uri)
GDBusInterfaceInfo* core_interface(std::string_view identifier);
GDBusInterfaceInfo* window_interface(std::string_view identifier);

// The connection over the socket `fd` (taken). The core is the server side
// of the handshake, and its connection processes no message until
// g_dbus_connection_start_message_processing (its object registered
// first); the window process is the client, whose calls to the core are
// answered at once (its own object's calls wait for its main loop). Blocking: the window
// process calls it before its loop runs; the core uses connect_async.
Result<GDBusConnection*> connect(int fd, bool server);
void connect_async(int fd, bool server, GAsyncReadyCallback done, gpointer data);
Result<GDBusConnection*> connect_finish(GAsyncResult* result);

// What the window process is built with, handed over in Hello's answer.
struct WindowSettings {
  std::string identifier;  // "cloud.pelmor.connect"
  std::string version;
  std::string title;
  int width = 440;
  int height = 640;
  bool resizable = false;
  std::string entry = "index.html";
  std::string content_security_policy;
  std::string resource_prefix;  // GResource path holding page/ and icons/
  std::string default_icon;     // resource path of the 32x32 window icon
  std::string confirm_cancel_label;
  std::string confirm_accept_label;
};
std::string settings_text(const WindowSettings& settings);
Result<WindowSettings> read_settings(std::string_view text);

// The text of a call's error, without D-Bus's remote-error prefix.
std::string error_text(GError* error);

}  // namespace pelmor::channel
