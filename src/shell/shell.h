// The window shell the agent runs on: one GTK window whose content is the
// page in a WebKitGTK view, the page bridge, the runtime, the tray and the
// single-instance guard. The only module that touches GTK and WebKit.
//
// Threads: the GTK main loop runs on the main thread; App's window, dialog
// and tray methods must be called there (post_to_main from elsewhere).
#pragma once

#include "bridge/call.h"
#include "runtime/runtime.h"
#include "util/result.h"
#include "voice/desktop_voice.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::shell {

// The page's calls, as the bridge reads them.
using bridge::Call;
using bridge::Dispatcher;

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 440;
  int height = 640;
  bool resizable = false;
  std::string entry = "index.html";
  // Made, with its page loaded, but not shown until asked.
  bool start_hidden = false;
};

// Everything fixed at build time that the shell reads at start.
struct Context {
  std::string identifier;  // "cloud.pelmor.connect"
  std::string version;
  WindowSettings window;
  std::string content_security_policy;
  std::string resource_prefix;  // GResource path holding page/ and icons/
  std::string default_icon;     // resource path of the 32x32 window icon
  // The buttons of the page's confirm() dialog, titled like the window.
  std::string confirm_cancel_label;
  std::string confirm_accept_label;
};

class App;
using SetupHook = std::function<Status(App&)>;
using SingleInstanceCallback = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
using MenuHandler = std::function<void(App&, const std::string& item_id)>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// The application handle: alive from run() until the process ends.
class App {
 public:
  virtual ~App() = default;

  virtual Runtime& runtime() = 0;

  // Window "label": false when there is no such window. Main thread.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  // Replaces the window's close: the handler runs instead of closing.
  virtual void on_close_requested(std::string_view label, std::function<void(App&)> handler) = 0;

  // Runs `task` on the main thread, from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Exits with 0 and starts the same executable with the same arguments;
  // the successor comes up as the one running instance.
  virtual void restart() = 0;

  // Native folder picker, modal over the window, main thread; `chosen` runs
  // on the main thread with the chosen item as a URI, or nothing. Not waited
  // for.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> chosen) = 0;
  // The desktop's default handler for `path`, not waited for.
  virtual Status open_path(const std::string& path) = 0;

  // A tray icon with the default window icon and a menu of plain items;
  // `handler` runs on the main thread with the chosen item's id. Where no
  // tray can show it, the agent goes on without one (said on stderr).
  virtual Status add_tray_icon(std::vector<MenuItem> menu, MenuHandler handler) = 0;
  // Notifications and the tray's look, from any thread; alive as long as
  // the App.
  virtual DesktopVoice& voice() = 0;

  // Calls `on_change` on the main thread with whether the network is
  // metered now, then at each change. Main thread.
  virtual void follow_metered_network(std::function<void(bool metered)> on_change) = 0;
  // The same for whether the desktop saves power.
  virtual void follow_power_saver(std::function<void(bool power_saver)> on_change) = 0;
  // Calls `on_change` on the main thread with true when the machine is about
  // to sleep and false once it has woken (logind). Main thread.
  virtual void follow_sleep(std::function<void(bool going_to_sleep)> on_change) = 0;
  // Keeps the idle machine from suspending while `hold` (logind's "idle"
  // inhibitor; a lid close or an explicit suspend still works). Main thread.
  virtual void hold_idle_inhibitor(bool hold) = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();

  // Lets the page call the restart command.
  Builder& process_control();
  // One running instance per user: a later launch calls `callback` in the
  // running one (on the guard's thread, not the main thread) and ends with
  // status 0 before it makes any window.
  Builder& single_instance(SingleInstanceCallback callback);

  // The page's calls go to `dispatcher` on the runtime worker that read
  // them (shell/page_call_server.h); a command that needs the main thread
  // (a dialog, the desktop's opener) goes there itself.
  Builder& invoke_handler(Dispatcher dispatcher);
  // Runs once on the main thread, after the window exists and before the
  // page can call anything; an error ends the start.
  Builder& setup(SetupHook hook);

  // Builds and runs the shell; returns only when it could not be built or
  // run, with the shell's description of the failure.
  Status run(Context context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::shell
