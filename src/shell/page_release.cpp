#include "shell/page_release.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace pelmor::shell {

namespace {

// A page whose command is being answered is asked again this soon.
constexpr std::chrono::milliseconds busy_retry{1000};
// The picture stays this long after the new page has loaded, for its
// first frame to be painted.
constexpr guint first_frame_ms = 150;

constexpr const char* save_script =
    "(() => { const state = window.pelmorPage && window.pelmorPage.saveState();"
    " return state ? JSON.stringify(state) : null; })()";

}  // namespace

PageRelease::PageRelease(WebKitWebView* view, GtkImage* cover, std::string page_uri,
                         std::chrono::milliseconds delay, std::function<bool()> busy)
    : view_(view), cover_(cover), page_uri_(std::move(page_uri)), delay_(delay), busy_(std::move(busy)) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

PageRelease::~PageRelease() {
  disarm();
  if (uncover_timer_ != 0) g_source_remove(uncover_timer_);
  g_signal_handlers_disconnect_by_data(view_, this);
  forget_restore_script();
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
}

void PageRelease::window_hidden() {
  hidden_ = true;
  ++hide_count_;
  if (!released_) arm(delay_);
}

void PageRelease::window_shown() {
  hidden_ = false;
  disarm();
  if (!released_) return;
  released_ = false;
  forget_restore_script();
  // Injected before any of the page's own scripts run; the page takes it
  // and deletes it. The text is JSON we parsed and wrote back in ASCII, so
  // it reads as one object literal.
  const std::string source = "window.pelmorSavedState = " + saved_state_ + ";";
  saved_state_.clear();
  restore_script_ = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), restore_script_);
  if (picture_ != nullptr) {
    gtk_image_set_from_surface(cover_, picture_);
    gtk_widget_show(GTK_WIDGET(cover_));
    cairo_surface_destroy(picture_);
    picture_ = nullptr;
  }
  webkit_web_view_load_uri(view_, page_uri_.c_str());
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
  release.saving_ = false;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string state;
  const bool answered = value != nullptr && jsc_value_is_string(value);
  if (answered) {
    char* text = jsc_value_to_string(value);
    state = text;
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);

  if (!release.still_wanted(release.saving_for_)) return;
  if (!answered) {
    // The page keeps itself (a password is typed) or could not answer:
    // it is asked again after the delay.
    release.arm(release.delay_);
    return;
  }
  release.take_picture(std::move(state));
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
  const auto parsed = nlohmann::json::parse(state, nullptr, false);
  if (!parsed.is_object()) {
    arm(delay_);
    return;
  }
  saved_state_ = parsed.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  saving_ = true;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_picture, this);
}

void PageRelease::on_picture(GObject* view, GAsyncResult* result, gpointer self) {
  auto& release = *static_cast<PageRelease*>(self);
  release.saving_ = false;
  // Without a picture the window shows the page once it has loaded.
  cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!release.still_wanted(release.saving_for_)) {
    if (picture != nullptr) cairo_surface_destroy(picture);
    return;
  }
  release.finish_release(picture);
}

void PageRelease::finish_release(cairo_surface_t* picture) {
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
  picture_ = picture;
  released_ = true;
  webkit_web_view_terminate_web_process(view_);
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
  if (gtk_widget_get_visible(GTK_WIDGET(release.cover_)) && release.uncover_timer_ == 0) {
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
  gtk_widget_hide(GTK_WIDGET(cover_));
  gtk_image_clear(cover_);
}

}  // namespace pelmor::shell
