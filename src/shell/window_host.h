// The core's side of the window: the window process (`pelmor-connect-window`)
// started when the window is shown, talked to over the private channel
// (channel/channel.h), and watched until it ends. The core never maps
// WebKit; the page, its web view and its dialogs live in that process.
//
// The window is shown or hidden as the core wants it; the process starts
// with the first show. Hidden past the release delay, it hands the page's
// state and picture back (its "Release") and ends, WebKit with it, and the
// next one starts at once: it takes the state and picture and waits hidden,
// GTK only, for the next show, when it loads WebKit under the picture. A
// process that ends by itself is started again only for a shown window.
//
// The page's calls come on a socket pair of their own, handed at each
// start to a PageCallServer (page_call_server.h) with the hook
// `page_calls`: their road is there, on the runtime, never through here.
//
// Threads: main thread only (the channel's calls are served there).
#pragma once

#include "runtime/runtime.h"
#include "shell/page_call_server.h"
#include "util/result.h"

#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::shell {

struct WindowHostHooks {
  // The settings the window process is built with (JSON text).
  std::string window_settings;
  std::string version;
  // Each page message (JSON text as the page posted it) with the way to its
  // answer (page_call_handler): on a runtime worker, one call at a time in
  // their order.
  PageCallServer::Handler page_calls;
  std::function<void()> close_requested;
  std::function<void()> view_closed;
};

class WindowHost {
 public:
  // Finds the window executable beside this process's own file (test builds:
  // PELMOR_WINDOW_EXE) and the page view beside it, and holds both open, so
  // that a later start runs this build's window even after an update
  // replaced the files. The page calls are read on `runtime`, which
  // outlives the host.
  static Result<std::unique_ptr<WindowHost>> make(std::string identifier, WindowHostHooks hooks,
                                                  Runtime& runtime);
  ~WindowHost();

  void show();
  void hide();
  // Presents the window, with a later launch's activation token if any.
  void focus(const std::string& token);
  // The folder picker, modal over the window; nothing without a window.
  void pick_folder(std::function<void(std::optional<std::string>)> chosen);
  bool shown() const { return want_shown_; }

 private:
  WindowHost(std::string identifier, WindowHostHooks hooks, Runtime& runtime, int executable, int view);
  void start_process();
  void call_window(const char* method, GVariant* parameters);
  void connected(GDBusConnection* connection);
  void process_ended();
  void handle(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

  static void on_connected(GObject*, GAsyncResult* result, gpointer self);
  static gboolean on_pidfd(gint fd, GIOCondition, gpointer self);

  std::string identifier_;
  WindowHostHooks hooks_;
  Runtime& runtime_;
  int executable_;
  int view_;
  std::string failed_error_;

  bool want_shown_ = false;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  guint pid_watch_ = 0;
  // Counts process starts: a connection made for an earlier one is dropped.
  unsigned long generation_ = 0;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  // The page calls of the running process.
  std::shared_ptr<PageCallServer> page_calls_;
  // The process has handed the page over and is ending.
  bool ending_ = false;
  std::string pending_token_;
  std::vector<std::function<void(std::optional<std::string>)>> pending_picks_;

  std::string state_;                 // the page's last state (JSON); empty: none
  std::vector<unsigned char> picture_;  // PNG of the page at its release; empty: none
  std::pair<int, int> position_{-1, -1};  // where the released window was (X11); -1: not known
  // Ends of the window process not asked for, in the last minute.
  std::vector<std::chrono::steady_clock::time_point> ends_;
};

}  // namespace pelmor::shell
