// Frees the page's web process behind a window left hidden, and brings the
// page back as it was when the window shows again.
//
// A hidden window costs WebKit's whole web process (about 90 MiB) for a page
// nobody sees. After `delay` hidden, with no command of the page in flight
// and the page not loading, the page is asked for its state
// (pelmorPage.saveState()); the web process is then ended. Showing the
// window loads the page again with that state handed to it at document
// start (window.pelmorSavedState), so it comes back on the same screen with
// the same typed text, focus and scroll, its poll running. Until that page
// has loaded, `cover` (an image over the view) shows a picture of the page
// taken before it ended, so the window shows its content at once. A page
// that answers null (a password is typed) is kept and asked again after
// `delay`.
//
// Threads: main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace pelmor::shell {

class PageRelease {
 public:
  // `busy` says whether a command of the page is still unanswered.
  PageRelease(WebKitWebView* view, GtkImage* cover, std::string page_uri, std::chrono::milliseconds delay,
              std::function<bool()> busy);
  PageRelease(const PageRelease&) = delete;
  PageRelease& operator=(const PageRelease&) = delete;
  ~PageRelease();

  // The window has just been hidden (or made without being shown).
  void window_hidden();
  // The window is about to be shown: the page is loaded again if it was
  // ended.
  void window_shown();

  bool released() const { return released_; }

 private:
  void arm(std::chrono::milliseconds after);
  void disarm();
  void try_release();
  bool still_wanted(unsigned long hide);
  void take_picture(std::string state);
  void finish_release(cairo_surface_t* picture);
  void forget_restore_script();
  void uncover();

  static void on_saved(GObject* view, GAsyncResult* result, gpointer self);
  static void on_picture(GObject* view, GAsyncResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  WebKitWebView* view_;
  GtkImage* cover_;
  std::string page_uri_;
  std::chrono::milliseconds delay_;
  std::function<bool()> busy_;

  bool hidden_ = false;
  bool released_ = false;
  bool saving_ = false;
  guint timer_ = 0;
  // Counts hides, so a saved state answered after a show is dropped.
  unsigned long hide_count_ = 0;
  unsigned long saving_for_ = 0;
  std::string saved_state_;             // from saving until shown: the page's state, as JSON
  cairo_surface_t* picture_ = nullptr;  // while released: how the page looked
  WebKitUserScript* restore_script_ = nullptr;
  guint uncover_timer_ = 0;
};

}  // namespace pelmor::shell
