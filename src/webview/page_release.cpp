#include "webview/page_release.h"

#include "page_host/page_host.h"
#include "util/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

namespace pelmor::webview {

namespace {

// A page whose command is being answered is asked again this soon.
constexpr std::chrono::milliseconds busy_retry{1000};
// The picture stays this long after the new page has loaded, for its
// first frame to be painted.
constexpr guint first_frame_ms = 150;

constexpr const char* save_script =
    "(() => { const state = window.pelmorPage && window.pelmorPage.saveState();"
    " return state ? JSON.stringify(state) : null; })()";

// Unexpected ends of the web process counted together.
constexpr std::chrono::minutes ends_window{1};
// The end, within that minute, after which the page loads without its state.
constexpr size_t afresh_at_end = 3;

// The page's answer as JSON text we wrote ourselves, in ASCII (so that it
// reads as one object literal in a script); empty unless it is an object.
std::string state_text(const std::string& answer) {
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return {};
  return parsed.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The page's answer to save_script: its text, or nothing (null, no page).
std::optional<std::string> take_answer(WebKitWebView* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  std::optional<std::string> answer;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    answer = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  return answer;
}

}  // namespace

PageRelease::PageRelease(WebKitWebView* view, GtkWidget* cover, std::string page_uri,
                         std::chrono::milliseconds delay, std::function<bool()> busy, HandOver hand_over,
                         std::chrono::milliseconds keep_every)
    : view_(view),
      cover_(cover),
      page_uri_(std::move(page_uri)),
      delay_(delay),
      busy_(std::move(busy)),
      hand_over_(std::move(hand_over)),
      keep_every_(keep_every) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(cover_, "draw", G_CALLBACK(on_draw_cover), this);
  keep_asking(true);
}

// Only while the window shows: hidden, the page changes nothing the user
// would miss, and a hidden agent stays asleep.
void PageRelease::keep_asking(bool on) {
  if (!on) {
    if (keep_timer_ != 0) g_source_remove(keep_timer_);
    keep_timer_ = 0;
    return;
  }
  if (keep_timer_ != 0) return;
  keep_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(keep_every_.count()),
      [](gpointer self) -> gboolean {
        static_cast<PageRelease*>(self)->keep_state();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

PageRelease::~PageRelease() {
  disarm();
  keep_asking(false);
  if (uncover_timer_ != 0) g_source_remove(uncover_timer_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(cover_, this);
  forget_restore_script();
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
  if (shown_picture_ != nullptr) cairo_surface_destroy(shown_picture_);
}

void PageRelease::restore(std::string state, cairo_surface_t* picture) {
  released_ = true;
  saved_state_ = state_text(state);
  kept_state_ = saved_state_;
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
  picture_ = picture;
}

void PageRelease::window_hidden() {
  hidden_ = true;
  ++hide_count_;
  keep_asking(false);
  if (!released_) arm(delay_);
}

void PageRelease::window_shown() {
  hidden_ = false;
  disarm();
  keep_asking(true);
  if (!released_) return;
  released_ = false;
  if (picture_ != nullptr) {
    if (shown_picture_ != nullptr) cairo_surface_destroy(shown_picture_);
    shown_picture_ = std::exchange(picture_, nullptr);
    gtk_widget_show(cover_);
    gtk_widget_queue_draw(cover_);
  }
  load(std::exchange(saved_state_, {}));
}

void PageRelease::load(const std::string& state) {
  forget_restore_script();
  if (!state.empty()) {
    // Injected before any of the page's own scripts run; the page takes it
    // and deletes it.
    const std::string source = "window.pelmorSavedState = " + state + ";";
    restore_script_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), restore_script_);
  }
  webkit_web_view_load_uri(view_, page_uri_.c_str());
}

// While the window shows, the page's state is asked now and then, for a
// web process that ends without warning.
void PageRelease::keep_state() {
  if (hidden_ || released_ || keeping_ || webkit_web_view_is_loading(view_)) return;
  keeping_ = true;
  webkit_web_view_evaluate_javascript(view_, save_script, -1, nullptr, nullptr, nullptr, on_kept, this);
}

void PageRelease::on_kept(GObject* view, GAsyncResult* result, gpointer self) {
  auto& release = *static_cast<PageRelease*>(self);
  if (!release.keeping_) return;  // the web process ended meanwhile
  release.keeping_ = false;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    // A page that could not answer tells nothing new about its state.
    g_clear_error(&error);
    return;
  }
  // A null answer (a typed password) is a state that must not be handed on.
  std::string state;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    state = state_text(text);
    g_free(text);
  }
  g_object_unref(value);
  if (!state.empty() && state != release.kept_state_ && release.kept_) release.kept_(state);
  release.kept_state_ = std::move(state);
}

void PageRelease::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  // Our own release ends it by the API.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  static_cast<PageRelease*>(self)->web_process_ended();
}

void PageRelease::web_process_ended() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(ends_, [&](auto end) { return now - end >= ends_window; });
  ends_.push_back(now);
  // A save or a picture asked of the ended page never comes back usable.
  saving_ = false;
  keeping_ = false;
  if (given_up_) return;
  std::string state = kept_state_;
  if (ends_.size() > afresh_at_end) {
    given_up_ = true;
    return;
  }
  if (ends_.size() == afresh_at_end) {
    Log{"page"}.say("its web process ended " + std::to_string(afresh_at_end) +
                    " times within a minute; the page loads again without its saved state");
    state.clear();
    kept_state_.clear();
  }
  if (hidden_) {
    // Loaded when the window shows, as after a release (with no picture).
    disarm();
    released_ = true;
    saved_state_ = std::move(state);
    if (picture_ != nullptr) cairo_surface_destroy(picture_);
    picture_ = nullptr;
    return;
  }
  load(state);
}

void PageRelease::arm(std::chrono::milliseconds after) {
  disarm();
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(after.count()),
      [](gpointer self) -> gboolean {
        auto& release = *static_cast<PageRelease*>(self);
        release.timer_ = 0;
        release.try_release();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageRelease::disarm() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
}

void PageRelease::try_release() {
  if (!hidden_ || released_ || saving_) return;
  if (busy_() || webkit_web_view_is_loading(view_)) {
    arm(busy_retry);
    return;
  }
  saving_ = true;
  saving_for_ = hide_count_;
  webkit_web_view_evaluate_javascript(view_, save_script, -1, nullptr, nullptr, nullptr, on_saved, this);
}

void PageRelease::on_saved(GObject* view, GAsyncResult* result, gpointer self) {
  auto& release = *static_cast<PageRelease*>(self);
  if (!release.saving_) return;  // the web process ended meanwhile
  release.saving_ = false;
  auto answer = take_answer(WEBKIT_WEB_VIEW(view), result);
  if (!release.still_wanted(release.saving_for_)) return;
  if (!answer) {
    // The page keeps itself (a password is typed) or could not answer:
    // it is asked again after the delay.
    release.arm(release.delay_);
    return;
  }
  release.take_picture(std::move(*answer));
}

// Still hidden since the hide the step began under, and nothing the page
// asked is unanswered (when its poll has called meanwhile, the release is
// tried again a second later).
bool PageRelease::still_wanted(unsigned long hide) {
  if (!hidden_ || hide != hide_count_) return false;  // shown meanwhile: that show decides
  if (busy_()) {
    arm(busy_retry);
    return false;
  }
  return true;
}

void PageRelease::take_picture(std::string state) {
  saved_state_ = state_text(state);
  if (saved_state_.empty()) {
    arm(delay_);
    return;
  }
  kept_state_ = saved_state_;
  saving_ = true;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_picture, this);
}

void PageRelease::on_picture(GObject* view, GAsyncResult* result, gpointer self) {
  auto& release = *static_cast<PageRelease*>(self);
  // Without a picture the window shows the page once it has loaded.
  cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!release.saving_) {  // the web process ended meanwhile
    if (picture != nullptr) cairo_surface_destroy(picture);
    return;
  }
  release.saving_ = false;
  if (!release.still_wanted(release.saving_for_)) {
    if (picture != nullptr) cairo_surface_destroy(picture);
    return;
  }
  release.finish_release(picture);
}

void PageRelease::finish_release(cairo_surface_t* picture) {
  // The page stays until the process ends; if it does not (the window is
  // wanted again meanwhile), the next hide starts over.
  hand_over_(saved_state_, picture);
  saved_state_.clear();
  if (picture != nullptr) cairo_surface_destroy(picture);
}

void PageRelease::forget_restore_script() {
  if (restore_script_ == nullptr) return;
  webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view_), restore_script_);
  webkit_user_script_unref(restore_script_);
  restore_script_ = nullptr;
}

void PageRelease::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& release = *static_cast<PageRelease*>(self);
  // The page that took the state has it; a later load starts afresh.
  release.forget_restore_script();
  if (gtk_widget_get_visible(release.cover_) && release.uncover_timer_ == 0) {
    release.uncover_timer_ = g_timeout_add(
        first_frame_ms,
        [](gpointer self) -> gboolean {
          static_cast<PageRelease*>(self)->uncover();
          return G_SOURCE_REMOVE;
        },
        &release);
  }
}

void PageRelease::uncover() {
  uncover_timer_ = 0;
  gtk_widget_hide(cover_);
  if (shown_picture_ != nullptr) cairo_surface_destroy(shown_picture_);
  shown_picture_ = nullptr;
#ifdef PELMOR_AUTOMATION
  // The benchmark times "Afficher" to the live page by this line.
  if (const char* say = std::getenv("PELMOR_TEST_SAY_PAGE_LIVE"); say != nullptr && *say == '1') {
    Log{"page"}.say("live");
  }
#endif
}

// The cover's size is the overlay's.
gboolean PageRelease::on_draw_cover(GtkWidget*, cairo_t* cr, gpointer self) {
  page_host::paint_cover(cr, static_cast<PageRelease*>(self)->shown_picture_);
  return TRUE;
}

}  // namespace pelmor::webview
