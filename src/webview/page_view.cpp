#include "webview/page_view.h"

#include "webview/page_release.h"
#include "webview/page_scheme.h"
#include "webview/script_dialog.h"
#include "webview/web_settings.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace pelmor::webview {

namespace {

class PageView {
 public:
  explicit PageView(page_host::PageHost& host) : host_(host) {}

  Status attach();

 private:
  Status create_web_view();
  void take_over_cover();

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
#ifdef PELMOR_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
#endif

  page_host::PageHost& host_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<PageRelease> page_release_;
};

// One page call's way: to the agent through the window process, and its
// answer back to the page.
gboolean PageView::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto& self = *static_cast<PageView*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message: not a JSON object");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  self.host_.invoke(std::move(message), [reply, js](Result<std::string> answer) {
    if (answer) {
      JSCValue* value = jsc_value_new_string(js, answer->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
  return TRUE;
}

// The view shows our own page and nothing else: the bridge is open to
// whatever document it shows.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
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
void PageView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto& page = *static_cast<PageView*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, page.host_.identifier.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(page.host_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one window we have.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<PageView*>(self)->view_;
                   }),
                   self);
}
#endif

Status PageView::create_web_view() {
  web_context_ = host_.webkit_defaults ? webkit_web_context_get_default() : new_lean_web_context();
  host_.web_context_made();
  if (auto served = serve_page_files(web_context_, host_); !served) return served;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, host_.bridge_channel.c_str(),
                                                                               nullptr)) {
    g_object_unref(content);
    return fail("cannot register the page bridge");
  }
  const std::string signal = "script-message-with-reply-received::" + host_.bridge_channel;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(host_.bridge_script);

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
  // WebKitWebDriver starts the agent with this set so that our WebKit calls it back.
  automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#endif

  WebKitSettings* settings = webkit_settings_new();
  if (!host_.webkit_defaults) apply_lean_settings(settings);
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
  // Deleting the WebDriver session closes the view, which ends the agent.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     static_cast<PageView*>(data)->host_.view_closed();
                   }),
                   this);
#endif
  return {};
}

Status PageView::attach() {
  if (auto made = create_web_view(); !made) return made;
  GtkWindow* window = host_.window;
  // The view's size is the page's; the frame it goes in holds the window to it.
  gtk_widget_set_size_request(GTK_WIDGET(view_), host_.width, host_.height);
  gtk_container_add(GTK_CONTAINER(host_.frame), GTK_WIDGET(view_));
  use_own_confirm_dialog(view_, window, {host_.title, host_.confirm_cancel_label, host_.confirm_accept_label});
  gtk_widget_show(GTK_WIDGET(view_));
  // The page is the window's only content: keys go to it from the start,
  // not after a first click or Tab.
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  const std::string entry = page_uri(host_.entry);
  // The benchmark's WebKit-defaults window keeps its page like any plain
  // WebKit window would, and shows it as it paints.
  if (host_.webkit_defaults) {
    gtk_widget_hide(host_.cover);
    if (host_.picture != nullptr) cairo_surface_destroy(std::exchange(host_.picture, nullptr));
    webkit_web_view_load_uri(view_, entry.c_str());
    return {};
  }
  page_release_ = std::make_unique<PageRelease>(
      view_, host_.cover, entry, host_.release_delay, host_.busy,
      [this](const std::string& state, cairo_surface_t* picture) { host_.hand_over(state, picture); });
  page_release_->keep_with([this](const std::string& state) { host_.keep_state(state); });
  // Every way the window shows or hides from now on passes through these.
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer release) {
                     static_cast<PageRelease*>(release)->window_shown();
                   }),
                   page_release_.get());
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer release) {
                     static_cast<PageRelease*>(release)->window_hidden();
                   }),
                   page_release_.get());
  // The page handed over by the window process before this one comes back
  // as it was, under its picture: the window has shown. Hidden again
  // meanwhile: handed straight back, and the release's rules from there.
  page_release_->restore(host_.state, host_.picture);
  if (gtk_widget_get_visible(GTK_WIDGET(window))) {
    page_release_->window_shown();
  } else {
    host_.hand_over(std::exchange(host_.state, {}), host_.picture);
  }
  host_.state.clear();
  host_.picture = nullptr;
  return {};
}

}  // namespace

Status attach_page_view(page_host::PageHost& host) {
  // Alive until the process ends: the view's handlers hold it.
  auto* page = new PageView(host);
  return page->attach();
}

}  // namespace pelmor::webview
