// The window shell the agent runs on: one GTK window whose content is the
// page in a WebKitGTK view, the page bridge, the runtime, the tray and the
// single-instance guard. The only module that touches GTK and WebKit.
//
// Threads: the GTK main loop runs on the main thread; App's window, dialog
// and tray methods must be called there (post_to_main from elsewhere).
#pragma once

#include "runtime/runtime.h"
#include "shell/call.h"
#include "util/result.h"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace pelmor::shell {

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 440;
  int height = 640;
  bool resizable = false;
  std::string entry = "index.html";
};

// Everything fixed at build time that the shell reads at start.
struct Context {
  std::string identifier;            // "cloud.pelmor.connect"
  std::string version;
  WindowSettings window;
  std::string content_security_policy;
  std::string resource_prefix;       // GResource path holding page/ and icons/
  std::string default_icon;          // resource path of the 32x32 window icon
  std::string tray_icon;             // resource path of the settings' tray icon
};

class App;
using SetupHook = std::function<Status(App&)>;
using SingleInstanceCallback =
    std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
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

  // The shared state handed to the builder with manage().
  template <class T>
  T& state() {
    return *std::any_cast<std::shared_ptr<T>>(managed().at(std::type_index(typeid(T))));
  }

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
  // Exits with 0 and starts the same executable with the same arguments.
  virtual void restart() = 0;

  // Native folder picker, modal, main thread; the chosen item as a URI.
  virtual std::optional<std::string> pick_folder() = 0;
  // The desktop's default handler for `path`, not waited for.
  virtual Status open_path(const std::string& path) = 0;

  // A tray icon with the default window icon and a menu of plain items.
  virtual Status add_tray_icon(std::vector<MenuItem> menu, MenuHandler handler) = 0;

 protected:
  virtual std::unordered_map<std::type_index, std::any>& managed() = 0;
};

class Builder {
 public:
  Builder();
  ~Builder();

  // Components, added in start-up order.
  Builder& process_launcher();
  Builder& dialogs();
  Builder& opener();
  Builder& updater();
  Builder& process_control();
  Builder& single_instance(SingleInstanceCallback callback);

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_any(std::type_index(typeid(T)), std::any(std::move(state)));
  }
  Builder& invoke_handler(Dispatcher dispatcher);
  Builder& setup(SetupHook hook);

  // Builds and runs the shell; returns only when it could not be built or
  // run, with the shell's description of the failure.
  Status run(Context context);

 private:
  Builder& manage_any(std::type_index type, std::any state);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::shell
