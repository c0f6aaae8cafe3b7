#include "shell/shell.h"

#include "bridge/message.h"
#include "shell/network_monitor.h"
#include "shell/notifications.h"
#include "shell/page_release.h"
#include "shell/page_scheme.h"
#include "shell/process_control.h"
#include "shell/script_dialog.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "shell/webview_settings.h"
#include "util/test_settings.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// GTK may be built without either window system; each one's code is kept
// behind its own macro and a check of the display at run time.
#ifdef GDK_WINDOWING_X11
// Xlib spells its status type as a macro named like ours.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#undef Status
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace pelmor::shell {

using bridge::bridge_channel;
using bridge::bridge_script;
using bridge::not_allowed_text;
using bridge::not_found_text;
using bridge::parse_message;
using bridge::Route;
using bridge::route_for;
using bridge::unanswered_text;

namespace {

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The window's content: an overlay (the view, and the cover over it) whose
// size is the page's and nothing else. WebKit's view may ask for more than
// its size request (its document's height while a page loads again), and a
// window that cannot be resized takes what its content asks.
struct PageFrame {
  GtkOverlay parent;
  int width;
  int height;
};

GType page_frame_type() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_OVERLAY, "PelmorPageFrame", sizeof(GtkOverlayClass),
      [](gpointer klass, gpointer) {
        auto* widget = GTK_WIDGET_CLASS(klass);
        widget->get_request_mode = [](GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; };
        widget->get_preferred_width = [](GtkWidget* frame, gint* minimum, gint* natural) {
          *minimum = *natural = reinterpret_cast<PageFrame*>(frame)->width;
        };
        widget->get_preferred_height = [](GtkWidget* frame, gint* minimum, gint* natural) {
          *minimum = *natural = reinterpret_cast<PageFrame*>(frame)->height;
        };
        widget->get_preferred_width_for_height = [](GtkWidget* frame, gint, gint* minimum, gint* natural) {
          *minimum = *natural = reinterpret_cast<PageFrame*>(frame)->width;
        };
        widget->get_preferred_height_for_width = [](GtkWidget* frame, gint, gint* minimum, gint* natural) {
          *minimum = *natural = reinterpret_cast<PageFrame*>(frame)->height;
        };
      },
      sizeof(PageFrame), nullptr, GTypeFlags(0));
  return type;
}

GtkWidget* new_page_frame(int width, int height) {
  auto* frame = static_cast<PageFrame*>(g_object_new(page_frame_type(), nullptr));
  frame->width = width;
  frame->height = height;
  return GTK_WIDGET(frame);
}

#ifdef GDK_WINDOWING_X11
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
#endif

struct Components {
  bool process_control = false;
  SingleInstanceCallback single_instance;
};

class ShellApp;

// One page call's way back. The reply may be answered from any thread; the
// answer reaches WebKit on the main thread. Answered once: later answers are
// dropped, and a reply let go unanswered sends unanswered_text() so that the
// page's promise always settles.
class ReplySlot {
 public:
  ReplySlot(ShellApp& app, std::string name, WebKitScriptMessageReply* reply, JSCContext* js);
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (!answered_.exchange(true)) deliver(fail(unanswered_text(name_)));
  }

  void answer(Result<std::string> result) {
    if (!answered_.exchange(true)) deliver(std::move(result));
  }
  // For a call that must never settle (the restart): release it unanswered.
  void abandon() {
    if (!answered_.exchange(true)) deliver(std::nullopt);
  }
  const std::string& name() const { return name_; }

 private:
  void deliver(std::optional<Result<std::string>> result);

  ShellApp& app_;
  std::string name_;
  std::atomic<bool> answered_{false};
  // Only touched on the main thread, once, by deliver's task.
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

class ShellApp final : public App {
 public:
  ShellApp(Context context, Components components, Dispatcher dispatcher)
      : context_(std::move(context)),
        components_(std::move(components)),
        dispatcher_(std::move(dispatcher)),
        main_thread_(std::this_thread::get_id()),
        executable_(own_executable()),
        arguments_(own_arguments()) {}

  // Before anything else: a later launch of the same user ends here.
  void guard_single_instance();
  Status start();
  [[noreturn]] void run_loop();
  [[noreturn]] void end_process();

  // ---- App ----
  Runtime& runtime() override { return *runtime_; }

  bool has_window(std::string_view label) override {
    return window_ != nullptr && label == context_.window.label;
  }
  Status show_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    gtk_widget_show(window_);
    return {};
  }
  Status focus_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    // A later launch's token is for the present it asked for, not a later one.
    const std::string token = std::exchange(activation_token_, {});
    [[maybe_unused]] GdkDisplay* display = gtk_widget_get_display(window_);
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // The X server's time, not "now": window managers refuse focus to a
    // request with no timestamp when it comes from another launch.
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      time = gdk_x11_get_server_time(gdk_window);
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    // A Wayland compositor gives the focus only for an activation token from
    // the launcher; GDK hands the one set here to the compositor with the
    // present that follows.
    if (!token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    }
#endif
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
#ifdef GDK_WINDOWING_X11
    // The later launch ended before it could say its start is complete; the
    // launcher's busy cursor for that start ends here.
    if (!token.empty() && GDK_IS_X11_DISPLAY(display)) gdk_notify_startup_complete_with_id(token.c_str());
#endif
    return {};
  }
  Status hide_window(std::string_view label) override {
    if (!has_window(label)) return no_window(label);
    gtk_widget_hide(window_);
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
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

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

  std::optional<std::string> pick_folder() override {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser))) {
        chosen = uri;
        g_free(uri);
      }
    }
    g_object_unref(chooser);
    return chosen;
  }

  Status open_path(const std::string& path) override {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) return fail(take_message(error));
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    // Our WebKit tuning is not for the user's own apps.
    g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), "GDK_GL");
    g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(launch), "JSC_useJIT");
    gboolean launched = g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &error);
    g_object_unref(launch);
    g_free(uri);
    if (!launched) return fail(take_message(error));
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

  Status set_tray_state(const std::string& key, const std::string& icon_resource,
                        const std::string& title) override {
    if (trays_.empty()) return {};
    GError* error = nullptr;
    const std::string path = context_.resource_prefix + "/" + icon_resource;
    GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), &error);
    if (image == nullptr)
      return fail("cannot load the tray icon " + icon_resource + ": " + take_message(error));
    auto shown = trays_.back()->show_state(tray_id() + "-" + key, image, title);
    g_object_unref(image);
    return shown;
  }

  void notify(const std::string& summary, const std::string& body) override {
    send_notification(context_.window.title, summary, body);
  }

  void notify_with_action(const std::string& summary, const std::string& body,
                          const std::string& action_label, std::function<void()> on_action) override {
    send_notification_with_action(context_.window.title, summary, body, action_label, std::move(on_action));
  }

  void follow_metered_network(std::function<void(bool metered)> on_change) override {
    shell::follow_metered_network(std::move(on_change));
  }

  // ---- bridge ----
  void handle_call(std::shared_ptr<ReplySlot> slot, Call call);
  // Calls of the page not answered yet, counted by their ReplySlot.
  std::atomic<int>& unanswered_calls() { return unanswered_calls_; }

 private:
  std::string tray_id() const {
    std::string id = context_.identifier + "_tray";
    for (char& c : id) {
      if (c == '.' || c == '-') c = '_';
    }
    return id;
  }
  static Status no_window(std::string_view label) { return fail("no window labelled " + std::string(label)); }
  Status create_web_view();
  Status create_window();

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
#ifdef PELMOR_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
#endif

  Context context_;
  Components components_;
  Dispatcher dispatcher_;
  std::thread::id main_thread_;
  std::string executable_;
  std::vector<std::string> arguments_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<int> exit_code_{-1};
  std::unique_ptr<SingleInstanceGuard> guard_;
  std::atomic<int> unanswered_calls_{0};

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* cover_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  std::function<void(App&)> close_handler_;
  std::unique_ptr<PageRelease> page_release_;
  // From a later launch, for the focus its callback asks for next.
  std::string activation_token_;
};

ReplySlot::ReplySlot(ShellApp& app, std::string name, WebKitScriptMessageReply* reply, JSCContext* js)
    : app_(app), name_(std::move(name)), reply_(reply), js_(js) {
  ++app_.unanswered_calls();
}

void ReplySlot::deliver(std::optional<Result<std::string>> result) {
  --app_.unanswered_calls();
  auto send = [reply = reply_, js = js_, result = std::move(result)] {
    if (result && *result) {
      JSCValue* value = jsc_value_new_string(js, (*result)->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else if (result) {
      webkit_script_message_reply_return_error_message(reply, result->error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  // A synchronous command answers while its message is still being handled:
  // send at once rather than after a trip through the loop.
  if (app_.on_main_thread()) {
    send();
  } else {
    app_.post_to_main(std::move(send));
  }
}

void ShellApp::handle_call(std::shared_ptr<ReplySlot> slot, Call call) {
  switch (route_for(call.name, components_.process_control)) {
    case Route::restart:
      slot->abandon();
      restart();
      return;
    case Route::refused:
      slot->answer(fail(not_allowed_text(call.name)));
      return;
    case Route::dispatch:
      break;
  }
  call.reply = [slot](Result<std::string> result) { slot->answer(std::move(result)); };
  bool taken = false;
  try {
    taken = dispatcher_ && dispatcher_(call);
  } catch (const std::exception& error) {
    slot->answer(fail(error.what()));
    return;
  }
  if (!taken) slot->answer(fail(not_found_text(slot->name())));
}

gboolean ShellApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  auto& app = *static_cast<ShellApp*>(self);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  Result<Call> call = fail("invalid bridge message: not a JSON object");
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = parse_message(text);
    g_free(text);
  }
  auto slot = std::make_shared<ReplySlot>(app, call ? call->name : std::string(), reply, js);
  if (!call) {
    slot->answer(fail(call.error()));
    return TRUE;
  }
  app.handle_call(std::move(slot), std::move(*call));
  return TRUE;
}

gboolean ShellApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto& app = *static_cast<ShellApp*>(self);
  if (app.close_handler_) {
    app.close_handler_(app);
  } else {
    app.exit(0);
  }
  // The window itself is never destroyed: the agent only hides and shows it.
  return TRUE;
}

// The window's own size is its content's with what GTK draws around it.
gboolean ShellApp::on_configure_event(GtkWidget* window, GdkEventConfigure* event, gpointer) {
  GtkRequisition wanted{};
  gtk_widget_get_preferred_size(window, nullptr, &wanted);
  if (event->width != wanted.width || event->height != wanted.height) {
    gdk_window_resize(gtk_widget_get_window(window), wanted.width, wanted.height);
  }
  return FALSE;
}

// The view shows our own page and nothing else: the bridge is open to
// whatever document it shows.
gboolean ShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

#ifdef PELMOR_AUTOMATION
void ShellApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto& app = *static_cast<ShellApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app.context_.identifier.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app.context_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one window we have.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<ShellApp*>(self)->view_;
                   }),
                   self);
}
#endif

Status ShellApp::create_web_view() {
  const bool defaults = webkit_defaults_requested();
  web_context_ = defaults ? webkit_web_context_get_default() : new_lean_web_context();
  if (auto served = serve_page_files(web_context_, context_); !served) return served;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, std::string(bridge_channel).c_str(), nullptr)) {
    g_object_unref(content);
    return fail("cannot register the page bridge");
  }
  std::string signal = "script-message-with-reply-received::" + std::string(bridge_channel);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(std::string(bridge_script()));

  bool automated = false;
#ifdef PELMOR_AUTOMATION
  // Lets browser tests of the page put a scripted `invoke` in place of ours.
  if (const char* path = std::getenv("PELMOR_TEST_INVOKE_SCRIPT"); path != nullptr && *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string("cannot read PELMOR_TEST_INVOKE_SCRIPT ") + path);
    add_script(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  webkit_web_context_set_automation_allowed(web_context_, TRUE);
  g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  // WebKitWebDriver starts us with this set so that our WebKit calls it back.
  automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif

  WebKitSettings* settings = webkit_settings_new();
  if (!defaults) apply_lean_settings(settings);
#ifdef PELMOR_AUTOMATION
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
#ifdef PELMOR_AUTOMATION
  // Deleting the WebDriver session closes the view: that ends the app.
  g_signal_connect(view_, "close",
                   G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<ShellApp*>(self)->exit(0); }),
                   this);
#endif
  return {};
}

Status ShellApp::create_window() {
  std::string icon_path = context_.default_icon;
  if (!icon_path.starts_with('/')) icon_path = context_.resource_prefix + "/" + icon_path;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(icon_path.c_str(), &error);
  if (icon == nullptr) return fail("cannot load the window icon: " + take_message(error));
  gtk_window_set_default_icon(icon);
  icon_ = icon;  // the tray shows it too

  const WindowSettings& settings = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The page's size is the view's, whatever the window system draws around
  // it (a title bar, client-side shadows under Wayland): sized is the
  // content, never the toplevel's surface. A window that cannot be resized
  // takes its content's requested size (the page frame's, fixed), and GTK
  // tells the window manager that size, with what it draws around it, as
  // both minimum and maximum.
  gtk_widget_set_size_request(GTK_WIDGET(view_), settings.width, settings.height);
  if (settings.resizable) gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable);
#ifdef GDK_WINDOWING_X11
  // Window managers honour the hints; an X client that resizes the window
  // behind their back (or a session without one) gets it sized back.
  if (!settings.resizable && GDK_IS_X11_DISPLAY(gtk_widget_get_display(window_))) {
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
  }
#endif
  GtkWidget* overlay =
      settings.resizable ? gtk_overlay_new() : new_page_frame(settings.width, settings.height);
  // Over the view, shown only while a released page loads again. It asks
  // for no size: the picture it paints cannot change the window's.
  cover_ = gtk_drawing_area_new();
  gtk_widget_set_no_show_all(cover_, TRUE);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  use_own_confirm_dialog(view_, GTK_WINDOW(window_),
                         {settings.title, context_.confirm_cancel_label, context_.confirm_accept_label});

  webkit_web_view_load_uri(view_, page_uri(settings.entry).c_str());
  if (settings.start_hidden) {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(overlay);
  } else {
    gtk_widget_show_all(window_);
  }
  // The benchmark's WebKit-defaults window keeps its page like any plain
  // WebKit window would.
  if (!webkit_defaults_requested()) {
    page_release_ =
        std::make_unique<PageRelease>(view_, cover_, page_uri(settings.entry),
                                      test_duration("PELMOR_TEST_PAGE_RELEASE_MS", std::chrono::seconds(30)),
                                      [this] { return unanswered_calls_.load() > 0; });
    // Every way the window shows or hides (a close, "Afficher", a later
    // launch's present) passes through these signals.
    g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer release) {
                       static_cast<PageRelease*>(release)->window_shown();
                     }),
                     page_release_.get());
    g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer release) {
                       static_cast<PageRelease*>(release)->window_hidden();
                     }),
                     page_release_.get());
    if (settings.start_hidden) page_release_->window_hidden();
  }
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
      std::fprintf(stderr,
                   "[pelmor-connect] single instance: no session bus (%s); a later launch starts "
                   "another agent\n",
                   guard_->problem().c_str());
      return;
  }
}

Status ShellApp::start() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, freeze_plug_for_its_embedder,
                               nullptr, nullptr);
  }
#endif
  if (auto made = create_web_view(); !made) return made;
  // The workers start only now: making the web context edits the process
  // environment, which must not race with their getenv calls.
  runtime_ = std::make_unique<Runtime>(3);
  return create_window();
}

void ShellApp::run_loop() {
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
