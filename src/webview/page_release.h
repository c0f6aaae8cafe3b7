// Frees the page behind a window left hidden, and brings the page back as
// it was when a window shows again.
//
// A hidden window costs WebKit's whole web process (about 90 MiB) for a page
// nobody sees. After `delay` hidden, with no command of the page in flight
// and the page not loading, the page is asked for its state
// (pelmorPage.saveState()); `hand_over` then gets that state and a picture
// of the page (the window process hands both to the core and ends, and the
// web process with it). `restore` gives them to the next window process:
// showing its window loads the page with that state handed to it at document
// start (window.pelmorSavedState), so it comes back on the same screen with
// the same typed text, focus and scroll, its poll running. Until that page
// has loaded, `cover` (a drawing area over the view) paints a picture of
// the page taken before it ended, so the window shows its content at once;
// the cover asks for no size, so the picture never changes the window's. A
// page that answers null (a password is typed) is kept and asked again
// after `delay`.
//
// A web process that ends by itself (a crash, WebKit's memory limit) is
// replaced at once: the page loads again with the state it gave last (it is
// asked every `keep_every` while the window shows), or, hidden, when the
// window shows. The third such end within a minute loads the page afresh,
// said once on stderr; a fourth within that minute leaves the view as it is.
//
// Threads: main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pelmor::webview {

class PageRelease {
 public:
  using HandOver = std::function<void(const std::string& state, cairo_surface_t* picture)>;
  // `busy` says whether a command of the page is still unanswered;
  // `hand_over` takes the released page's state and picture.
  PageRelease(WebKitWebView* view, GtkWidget* cover, std::string page_uri, std::chrono::milliseconds delay,
              std::function<bool()> busy, HandOver hand_over,
              std::chrono::milliseconds keep_every = std::chrono::seconds(3));
  PageRelease(const PageRelease&) = delete;
  PageRelease& operator=(const PageRelease&) = delete;
  ~PageRelease();

  // The window has just been hidden (or made without being shown).
  void window_hidden();
  // The window is about to be shown: the page is loaded again if it was
  // ended.
  void window_shown();

  // Told each state the page gives while shown (not a null one).
  void keep_with(std::function<void(const std::string& state)> kept) { kept_ = std::move(kept); }
  // Before the window first shows: the page is loaded at the first show with
  // `state` (empty: a cold start), under `picture` (taken; may be null)
  // until it has loaded, as after a release.
  void restore(std::string state, cairo_surface_t* picture);

 private:
  // The page loads again, handed `state` (JSON) when there is one.
  void load(const std::string& state);
  void keep_asking(bool on);
  void keep_state();
  void web_process_ended();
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
  static void on_kept(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_draw_cover(GtkWidget* cover, cairo_t* cr, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  WebKitWebView* view_;
  GtkWidget* cover_;
  std::string page_uri_;
  std::chrono::milliseconds delay_;
  std::function<bool()> busy_;
  HandOver hand_over_;
  std::chrono::milliseconds keep_every_;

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
  cairo_surface_t* shown_picture_ = nullptr;  // what the cover paints while shown

  guint keep_timer_ = 0;
  bool keeping_ = false;
  std::string kept_state_;  // the page's last answer, as JSON; empty: none or null
  // Unexpected ends of the web process in the last minute, oldest first.
  std::vector<std::chrono::steady_clock::time_point> ends_;
  bool given_up_ = false;

  std::function<void(const std::string&)> kept_;
};

}  // namespace pelmor::webview
