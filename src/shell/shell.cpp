#include "shell/shell.h"

#include "channel/channel.h"
#include "shell/desktop_voice.h"
#include "shell/display_environment.h"
#include "shell/network_monitor.h"
#include "shell/page_call_server.h"
#include "shell/power_saver_monitor.h"
#include "shell/system_sleep.h"
#include "shell/process_control.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/window_host.h"
#include "shell/x11.h"
#include "util/glib_error.h"
#include "util/log.h"

#include <gtk/gtk.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace pelmor::shell {

namespace {



struct Components {
  bool process_control = false;
  SingleInstanceCallback single_instance;
};

class ShellApp;

class ShellApp final : public App {
 public:
  ShellApp(Context context, Components components, Dispatcher dispatcher)
      : context_(std::move(context)),
        components_(std::move(components)),
        dispatcher_(std::move(dispatcher)),
        executable_(own_executable()),
        arguments_(own_arguments()),
        voice_([this](std::function<void()> task) { post_to_main(std::move(task)); },
               [this]() -> const NotificationSource& { return notification_source(); },
               [this](const TrayLook& look) { return show_tray_look(look); }) {}

  // Before anything else: a later launch of the same user ends here.
  void guard_single_instance();
  Status start();
  [[noreturn]] void run_loop();
  [[noreturn]] void end_process();

  // ---- App ----
  Runtime& runtime() override { return *runtime_; }

  bool has_window(std::string_view label) override { return window_ != nullptr && label == context_.window.label; }
  Status show_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    window_->show();
    return {};
  }
  Status focus_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    // A later launch's token is for the present it asked for, not a later one.
    window_->focus(std::exchange(activation_token_, {}));
    return {};
  }
  Status hide_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    window_->hide();
    return {};
  }
  void on_close_requested(std::string_view label, std::function<void(App&)> handler) override {
    if (label == context_.window.label) close_handler_ = std::move(handler);
  }

  void post_to_main(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void exit(int code) override {
    int expected = -1;
    exit_code_.compare_exchange_strong(expected, code);
    // Not gtk_main_quit: a modal dialog's loop (the folder picker) would hold
    // the quit until the user closed it. A posted task runs in any loop.
    post_to_main([this] { end_process(); });
  }

  void restart() override {
    // The successor must find the name free, not us still holding it.
    if (guard_) guard_->release();
    start_successor(executable_, arguments_);
    exit(0);
  }

  void pick_folder(std::function<void(std::optional<std::string>)> chosen) override {
    // Shown by the window process, modal over its window.
    if (window_ == nullptr) {
      chosen(std::nullopt);
      return;
    }
    window_->pick_folder(std::move(chosen));
  }

  Status open_path(const std::string& path) override {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) return fail(take_error_text(error));
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    gboolean launched = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    g_free(uri);
    if (!launched) return fail(take_error_text(error));
    return {};
  }

  Status add_tray_icon(std::vector<MenuItem> menu, MenuHandler handler) override {
    std::vector<TrayItem> items;
    for (auto& item : menu) items.push_back({std::move(item.id), std::move(item.text), item.enabled});
    auto tray = TrayIcon::make(tray_id(), icon_, std::move(items),
                               [this, handler = std::move(handler)](const std::string& item) {
                                 if (handler) handler(*this, item);
                               });
    if (!tray) return fail(tray.error());
    trays_.push_back(std::move(*tray));
    return {};
  }

  DesktopVoice& voice() override { return voice_; }

  // The application's name and icon on every notification; the icon file
  // is written at the first one. Main thread.
  const NotificationSource& notification_source() {
    if (!notification_source_) {
      notification_source_ = NotificationSource{context_.window.title, {}, context_.identifier};
      if (icon_ != nullptr) {
        if (auto uri = write_notification_icon(context_.identifier, icon_); uri) {
          notification_source_->icon = *uri;
        } else {
          Log{"notifications"}.say(uri.error());
        }
      }
    }
    return *notification_source_;
  }

  void follow_metered_network(std::function<void(bool metered)> on_change) override {
    shell::follow_metered_network(std::move(on_change));
  }

  void follow_power_saver(std::function<void(bool power_saver)> on_change) override {
    shell::follow_power_saver(std::move(on_change));
  }

  void follow_sleep(std::function<void(bool going_to_sleep)> on_change) override {
    shell::follow_sleep(std::move(on_change));
  }

  void hold_idle_inhibitor(bool hold) override { shell::hold_idle_inhibitor(hold); }

 private:
  std::string tray_id() const {
    std::string id = context_.identifier + "_tray";
    for (char& c : id) {
      if (c == '.' || c == '-') c = '_';
    }
    return id;
  }
  // The tray's image at `look.icon` (under the resource prefix), named
  // after `look.key` on the bus, and its title. Main thread.
  Status show_tray_look(const TrayLook& look) {
    if (trays_.empty()) return {};
    GError* error = nullptr;
    const std::string path = context_.resource_prefix + "/" + look.icon;
    GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), &error);
    if (image == nullptr) return fail("cannot load the tray icon " + look.icon + ": " + take_error_text(error));
    auto shown = trays_.back()->show_state(tray_id() + "-" + look.key, image, look.title);
    g_object_unref(image);
    return shown;
  }
  static Status no_window(std::string_view label) { return fail("no window labelled " + std::string(label)); }
  Status create_window();
  channel::WindowSettings window_settings() const;

  Context context_;
  Components components_;
  Dispatcher dispatcher_;
  std::string executable_;
  std::vector<std::string> arguments_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<int> exit_code_{-1};
  std::unique_ptr<SingleInstanceGuard> guard_;
  ShellVoice voice_;

  // Main thread only.
  std::unique_ptr<WindowHost> window_;
  GdkPixbuf* icon_ = nullptr;
  std::optional<NotificationSource> notification_source_;  // main thread
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  std::function<void(App&)> close_handler_;
  // From a later launch, for the focus its callback asks for next.
  std::string activation_token_;
};

channel::WindowSettings ShellApp::window_settings() const {
  channel::WindowSettings settings;
  settings.identifier = context_.identifier;
  settings.version = context_.version;
  settings.title = context_.window.title;
  settings.width = context_.window.width;
  settings.height = context_.window.height;
  settings.resizable = context_.window.resizable;
  settings.entry = context_.window.entry;
  settings.content_security_policy = context_.content_security_policy;
  settings.resource_prefix = context_.resource_prefix;
  settings.default_icon = context_.default_icon;
  settings.confirm_cancel_label = context_.confirm_cancel_label;
  settings.confirm_accept_label = context_.confirm_accept_label;
  return settings;
}

// The window lives in a process of its own (window_host.h): made here,
// started only when the window first shows.
Status ShellApp::create_window() {
  std::string icon_path = context_.default_icon;
  if (!icon_path.starts_with('/')) icon_path = context_.resource_prefix + "/" + icon_path;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(icon_path.c_str(), &error);
  if (icon == nullptr) return fail("cannot load the window icon: " + take_error_text(error));
  icon_ = icon;  // the tray shows it

  WindowHostHooks hooks;
  hooks.window_settings = channel::settings_text(window_settings());
  hooks.version = context_.version;
  hooks.page_calls = page_call_handler({dispatcher_, components_.process_control, [this] {
                                          post_to_main([this] { restart(); });
                                        }});
  hooks.close_requested = [this] {
    if (close_handler_) {
      close_handler_(*this);
    } else {
      exit(0);
    }
  };
  // Deleting a WebDriver session closes the view: that ends the app.
  hooks.view_closed = [this] { exit(0); };
  auto host = WindowHost::make(context_.identifier, std::move(hooks), *runtime_);
  if (!host) return fail(host.error());
  window_ = std::move(*host);
  return {};
}

void ShellApp::guard_single_instance() {
  if (!components_.single_instance) return;
  // A launcher's token is in our environment only until GTK reads it.
  std::vector<std::string> environment;
  if (gchar** entries = g_get_environ()) {
    for (gchar** entry = entries; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    g_strfreev(entries);
  }
  guard_ = SingleInstanceGuard::start(
      context_.identifier,
      [this](std::vector<std::string> argv, std::string cwd, std::string token) {
        // Queued before the callback's own tasks, so its focus finds the
        // token; cleared after them, so no later focus spends it.
        if (!token.empty()) post_to_main([this, token] { activation_token_ = token; });
        components_.single_instance(*this, std::move(argv), std::move(cwd));
        if (!token.empty()) post_to_main([this] { activation_token_.clear(); });
      },
      arguments_, own_directory(), activation_token_from(environment));
  switch (guard_->outcome()) {
    case SingleInstanceGuard::Outcome::first:
      return;
    case SingleInstanceGuard::Outcome::other_runs:
      // The running agent shows itself; this process has nothing to do.
      std::fflush(nullptr);
      _exit(0);
    case SingleInstanceGuard::Outcome::unavailable:
      Log{"single instance"}.say("no session bus (" + guard_->problem() + "); a later launch starts another agent");
      return;
  }
}

Status ShellApp::start() {
  const bool opened = gtk_init_check(nullptr, nullptr);
  // The settings choose their theme as they are made.
  if (opened) gtk_settings_get_default();
  give_back_display_environment();
  if (!opened) return fail("cannot open the display");
  x11::freeze_plugs_for_their_embedders();
  runtime_ = std::make_unique<Runtime>(3);
  return create_window();
}

void ShellApp::run_loop() {
  // Started once the setup has succeeded: a start that fails makes no window.
  if (!context_.window.start_hidden) window_->show();
  gtk_main();
  end_process();
}

void ShellApp::end_process() {
  // Nothing of ours runs at exit: tasks on the workers end with the process.
  std::fflush(nullptr);
  _exit(exit_code_.load() < 0 ? 0 : exit_code_.load());
}

}  // namespace

struct Builder::Impl {
  Components components;
  Dispatcher dispatcher;
  SetupHook setup;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::process_control() {
  impl_->components.process_control = true;
  return *this;
}
Builder& Builder::single_instance(SingleInstanceCallback callback) {
  impl_->components.single_instance = std::move(callback);
  return *this;
}
Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  impl_->dispatcher = std::move(dispatcher);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

Status Builder::run(Context context) {
  // Lives until the process ends: tasks and replies hold on to it.
  auto* app = new ShellApp(std::move(context), std::move(impl_->components), std::move(impl_->dispatcher));
  app->guard_single_instance();
  if (auto started = app->start(); !started) return started;
  if (impl_->setup) {
    if (auto ready = impl_->setup(*app); !ready) return ready;
  }
  app->run_loop();
}

}  // namespace pelmor::shell
