#include "window/window.h"

#include "bridge/message.h"
#include "channel/channel.h"
#include "channel/page_calls.h"
#include "page_host/page_host.h"
#include "util/glib_error.h"
#include "util/log.h"
#include "util/test_settings.h"
#include "window/process_environment.h"
#include "window/x11.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <settings/settings.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::window {

namespace {

constexpr Log log{"window"};

void say(const std::string& text) { log.say(text); }

[[noreturn]] void end_now(int code) {
  std::fflush(nullptr);
  _exit(code);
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

// A PNG's bytes as a cairo surface, or null.
cairo_surface_t* picture_from_png(const std::vector<unsigned char>& png) {
  if (png.empty()) return nullptr;
  struct Reader {
    const std::vector<unsigned char>* bytes;
    size_t at = 0;
  } reader{&png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* data, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto& r = *static_cast<Reader*>(data);
        if (r.at + length > r.bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r.bytes->data() + r.at, length, out);
        r.at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return surface;
}

std::vector<unsigned char> png_of(cairo_surface_t* picture) {
  std::vector<unsigned char> png;
  if (picture == nullptr) return png;
  cairo_surface_write_to_png_stream(
      picture,
      [](void* data, const unsigned char* bytes, unsigned int length) -> cairo_status_t {
        auto& out = *static_cast<std::vector<unsigned char>*>(data);
        out.insert(out.end(), bytes, bytes + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  return png;
}

class WindowProcess {
 public:
  WindowProcess(GDBusConnection* connection, std::unique_ptr<channel::PageCalls> page_calls,
                std::string_view identifier, int view_fd)
      : connection_(connection),
        page_calls_(std::move(page_calls)),
        names_(channel::names(identifier)),
        identifier_(identifier),
        view_fd_(view_fd) {}

  Status start();

 private:
  Status hello();
  Status create_window();
  void load_page_view_once_shown();
  void serve_channel();
  void call_core(const char* method, GVariant* parameters);
  void handle(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void focus(const std::string& token);
  void pick_folder(GDBusMethodInvocation* invocation);
  void invoke(std::string message, std::function<void(Result<std::string>)> answered);
  void hand_over(const std::string& state, const std::vector<unsigned char>& png);

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_draw_cover(GtkWidget*, cairo_t* cr, gpointer self);

  GDBusConnection* connection_;
  std::unique_ptr<channel::PageCalls> page_calls_;
  channel::Names names_;
  std::string identifier_;
  int view_fd_;
  channel::WindowSettings settings_;
  std::string saved_state_;
  // The page's picture as handed (PNG), until the window first paints.
  std::vector<unsigned char> saved_picture_;
  bool show_ = false;
  std::string first_token_;
  // Where the window was last seen (X11), from the core for a new window
  // and at each hide; -1: centred.
  std::pair<int, int> position_{-1, -1};

  // Page calls sent to the core and not answered yet, and the folder
  // picker while it is open.
  int unanswered_calls_ = 0;

  GtkWidget* window_ = nullptr;
  GtkWidget* cover_ = nullptr;
  // What the cover paints until the page view takes it over. Decoded at
  // the first paint: a window kept ready hidden holds the PNG (about 30 KB,
  // against 1.1 MB decoded).
  cairo_surface_t* picture();
  cairo_surface_t* picture_ = nullptr;
  gulong cover_painter_ = 0;
  page_host::PageHost page_;
};

Status WindowProcess::hello() {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      connection_, nullptr, names_.core_path.c_str(), names_.core_interface.c_str(), "Hello",
      g_variant_new("(s)", std::string(settings::version).c_str()), G_VARIANT_TYPE("(ssaybsii)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (answer == nullptr) {
    std::string text = channel::error_text(error);
    g_clear_error(&error);
    return fail("the core refused the window: " + text);
  }
  const char* settings = nullptr;
  const char* state = nullptr;
  GVariant* picture = nullptr;
  gboolean show = FALSE;
  const char* token = nullptr;
  g_variant_get(answer, "(&s&s@ayb&sii)", &settings, &state, &picture, &show, &token, &position_.first,
                &position_.second);
  auto read = channel::read_settings(settings);
  if (read) settings_ = std::move(*read);
  saved_state_ = state;
  gsize size = 0;
  const auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(picture, &size, 1));
  saved_picture_.assign(bytes, bytes + size);
  show_ = show;
  first_token_ = token;
  g_variant_unref(picture);
  g_variant_unref(answer);
  if (!read) return fail(read.error());
  return {};
}


void WindowProcess::call_core(const char* method, GVariant* parameters) {
  g_dbus_connection_call(connection_, nullptr, names_.core_path.c_str(), names_.core_interface.c_str(), method,
                         parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void WindowProcess::serve_channel() {
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation,
         gpointer self) { static_cast<WindowProcess*>(self)->handle(method, parameters, invocation); },
      nullptr, nullptr, {}};
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection_, names_.window_path.c_str(),
                                        channel::window_interface(identifier_), &vtable, this, nullptr,
                                        &error) == 0) {
    say("cannot serve the channel: " + take_error_text(error));
    end_now(1);
  }
  // The core went (its exit, a restart, a kill): this window goes with it.
  g_signal_connect(connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                     end_now(0);
                   }),
                   nullptr);
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

void WindowProcess::handle(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string_view name(method);
  if (name == "Show") {
    gtk_widget_show(window_);
  } else if (name == "Hide") {
    // Where it was, read while it is still on the screen, for the next
    // window process to come back at the same place.
    if (auto at = x11::position(window_)) position_ = *at;
    gtk_widget_hide(window_);
  } else if (name == "Focus") {
    const char* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    focus(token);
  } else if (name == "PickFolder") {
    pick_folder(invocation);
    return;
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void WindowProcess::focus(const std::string& token) {
  [[maybe_unused]] GdkDisplay* display = gtk_widget_get_display(window_);
  const guint32 time = x11::present_time(window_);
#ifdef GDK_WINDOWING_WAYLAND
  // A Wayland compositor gives the focus only for an activation token from
  // the launcher; GDK hands the one set here to the compositor with the
  // present that follows.
  if (!token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
    gdk_wayland_display_set_startup_notification_id(display, token.c_str());
  }
#endif
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  x11::complete_startup(window_, token);
}

void WindowProcess::pick_folder(GDBusMethodInvocation* invocation) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The page's call that asked for it is in flight meanwhile, so the
  // window keeps its page.
  ++unanswered_calls_;
  struct Asked {
    WindowProcess* self;
    GDBusMethodInvocation* invocation;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto& asked = *static_cast<Asked*>(data);
        std::string uri;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* text = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
            uri = text;
            g_free(text);
          }
        }
        if (asked.invocation != nullptr) {
          g_dbus_method_invocation_return_value(asked.invocation,
                                                g_variant_new("(bs)", !uri.empty(), uri.c_str()));
          asked.invocation = nullptr;
          --asked.self->unanswered_calls_;
        }
        // Dropped once its response has been emitted, not from inside it.
        g_idle_add(
            [](gpointer object) -> gboolean {
              g_object_unref(object);
              return G_SOURCE_REMOVE;
            },
            dialog);
      }),
      new Asked{this, invocation}, [](gpointer data, GClosure*) { delete static_cast<Asked*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}


void WindowProcess::invoke(std::string message, std::function<void(Result<std::string>)> answered) {
  ++unanswered_calls_;
  // No time limit of ours: a command ends when the core answers it.
  page_calls_->send(message, [this, answered = std::move(answered)](Result<std::string> answer) {
    --unanswered_calls_;
    answered(std::move(answer));
  });
}

// The release delay has passed hidden with the page's state taken: the core
// keeps state and picture, and this process ends; or the window is wanted
// again meanwhile and keeps its page.
void WindowProcess::hand_over(const std::string& state, const std::vector<unsigned char>& png) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png.data(), png.size(), 1);
  const std::pair<int, int> place = position_;
  g_dbus_connection_call(
      connection_, nullptr, names_.core_path.c_str(), names_.core_interface.c_str(), "Release",
      g_variant_new("(s@ayii)", state.c_str(), bytes, place.first, place.second), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* connection, GAsyncResult* result, gpointer) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
        gboolean end = FALSE;
        if (reply != nullptr) {
          g_variant_get(reply, "(b)", &end);
          g_variant_unref(reply);
        }
        if (end) end_now(0);
      },
      nullptr);
}

gboolean WindowProcess::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  // The core decides: its close handler hides the window.
  static_cast<WindowProcess*>(self)->call_core("CloseRequested", nullptr);
  return TRUE;
}

// The window's own size is its content's with what GTK draws around it.

cairo_surface_t* WindowProcess::picture() {
  if (picture_ == nullptr && !saved_picture_.empty()) {
    picture_ = picture_from_png(std::exchange(saved_picture_, {}));
  }
  return picture_;
}

gboolean WindowProcess::on_draw_cover(GtkWidget*, cairo_t* cr, gpointer self) {
  page_host::paint_cover(cr, static_cast<WindowProcess*>(self)->picture());
  return TRUE;
}

// The window, with the page's picture (white on a first start) in the
// cover until the page view takes over: no WebKit yet.
Status WindowProcess::create_window() {
  std::string icon_path = settings_.default_icon;
  if (!icon_path.starts_with('/')) icon_path = settings_.resource_prefix + "/" + icon_path;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(icon_path.c_str(), &error);
  if (icon == nullptr) {
    return fail("cannot load the window icon: " + take_error_text(error));
  }
  gtk_window_set_default_icon(icon);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
  gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
  if (position_.first >= 0 && position_.second >= 0) {
    // Back where the window of the process before this one was.
    gtk_window_move(GTK_WINDOW(window_), position_.first, position_.second);
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }

  // The page's size is the view's, whatever the window system draws around
  // it (a title bar, client-side shadows under Wayland): sized is the
  // content, never the toplevel's surface. A window that cannot be resized
  // takes its content's requested size (the page frame's, fixed), and GTK
  // tells the window manager that size, with what it draws around it, as
  // both minimum and maximum.
  if (settings_.resizable) gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings_.resizable);
  if (!settings_.resizable) x11::hold_size(window_);
  GtkWidget* frame =
      settings_.resizable ? gtk_overlay_new() : new_page_frame(settings_.width, settings_.height);
  // Over the view, shown while the page is not there yet. It asks for no
  // size: the picture it paints cannot change the window's.
  cover_ = gtk_drawing_area_new();
  gtk_widget_set_no_show_all(cover_, TRUE);
  cover_painter_ = g_signal_connect(cover_, "draw", G_CALLBACK(on_draw_cover), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(frame), cover_);
  gtk_container_add(GTK_CONTAINER(window_), frame);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  gtk_widget_show(cover_);
  gtk_widget_show(frame);

  page_.identifier = settings_.identifier;
  page_.version = settings_.version;
  page_.entry = settings_.entry;
  page_.content_security_policy = settings_.content_security_policy;
  page_.resource_prefix = settings_.resource_prefix;
  page_.width = settings_.width;
  page_.height = settings_.height;
  page_.title = settings_.title;
  page_.confirm_cancel_label = settings_.confirm_cancel_label;
  page_.confirm_accept_label = settings_.confirm_accept_label;
  page_.bridge_script = std::string(bridge::bridge_script());
  page_.bridge_channel = std::string(bridge::bridge_channel);
  page_.webkit_defaults = webkit_defaults_requested();
  page_.release_delay = test_duration("PELMOR_TEST_PAGE_RELEASE_MS", std::chrono::seconds(30));
  page_.window = GTK_WINDOW(window_);
  page_.frame = GTK_OVERLAY(frame);
  page_.cover = cover_;
  page_.web_context_made = give_back_environment;
  page_.invoke = [this](std::string message, std::function<void(Result<std::string>)> answered) {
    invoke(std::move(message), std::move(answered));
  };
  page_.busy = [this] { return unanswered_calls_ > 0; };
  page_.keep_state = [this](const std::string& state) {
    call_core("KeepState", g_variant_new("(s)", state.c_str()));
  };
  page_.hand_over = [this](const std::string& state, cairo_surface_t* picture) {
    hand_over(state, png_of(picture));
  };
  page_.view_closed = [this] {
    // The core is told, then this process ends at once.
    GVariant* done =
        g_dbus_connection_call_sync(connection_, nullptr, names_.core_path.c_str(), names_.core_interface.c_str(),
                                    "ViewClosed", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (done != nullptr) g_variant_unref(done);
    end_now(0);
  };

  page_.state = std::exchange(saved_state_, {});
  return {};
}

// WebKit comes in once the window has shown and its first frame is on the
// screen: loading its libraries blocks this loop for a while, and the
// picture is what the user sees meanwhile. A window process the core keeps
// ready behind a hidden window holds GTK and the picture only.
void WindowProcess::load_page_view_once_shown() {
  auto attach = [](gpointer self) -> gboolean {
    auto& process = *static_cast<WindowProcess*>(self);
    const std::string path = "/proc/self/fd/" + std::to_string(process.view_fd_);
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      say(std::string("cannot load the page view: ") + (why != nullptr ? why : "unknown error"));
      end_now(1);
    }
    close(process.view_fd_);
    auto attach_page_view =
        reinterpret_cast<page_host::AttachPageView>(dlsym(module, page_host::attach_symbol));
    if (attach_page_view == nullptr) {
      say("the page view has no entry");
      end_now(1);
    }
    // The cover is the view's from here on, with the picture.
    g_signal_handler_disconnect(process.cover_, process.cover_painter_);
    process.picture();
    process.page_.picture = std::exchange(process.picture_, nullptr);
    if (auto attached = attach_page_view(process.page_); !attached) {
      say(attached.error());
      end_now(1);
    }
    return G_SOURCE_REMOVE;
  };
  struct Waiting {
    WindowProcess* self;
    GSourceFunc attach;
    gulong handler = 0;
  };
  auto* waiting = new Waiting{this, attach};
  // Shown (and so realized), then after its first frame has been painted,
  // from the next loop turn.
  waiting->handler = g_signal_connect_after(
      window_, "show", G_CALLBACK(+[](GtkWidget* window, gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        g_signal_handler_disconnect(window, waiting->handler);
        waiting->handler = g_signal_connect(
            gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
              auto* waiting = static_cast<Waiting*>(data);
              g_signal_handler_disconnect(clock, waiting->handler);
              g_idle_add(waiting->attach, waiting->self);
              delete waiting;
            }),
            waiting);
      }),
      waiting);
}

Status WindowProcess::start() {
  // The core's calls are handled from the main loop, once the window exists.
  serve_channel();
  if (auto greeted = hello(); !greeted) return greeted;
  if (auto made = create_window(); !made) return made;
  load_page_view_once_shown();
  if (show_) {
    gtk_widget_show(window_);
    focus(std::exchange(first_token_, {}));
  } else {
    // Kept ready: the window system's side of the window is made now, so
    // that the show only maps and paints it.
    gtk_widget_realize(window_);
  }
  return {};
}

}  // namespace

int run_window_process(int argc, char** argv) {
  // Exec'd through a descriptor, this process would be named after its number.
  prctl(PR_SET_NAME, "pelmor-window", 0, 0, 0);
  // What the user sees is the agent's: its window's class and the default
  // title of its dialogs (the folder picker's) are named after it.
  g_set_prgname("pelmor-connect");
  int fd = -1;
  int calls_fd = -1;
  int view_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(channel::fd_option)) fd = std::atoi(argv[i] + channel::fd_option.size());
    if (arg.starts_with(channel::calls_fd_option)) {
      calls_fd = std::atoi(argv[i] + channel::calls_fd_option.size());
    }
    if (arg.starts_with(page_host::module_fd_option)) {
      view_fd = std::atoi(argv[i] + page_host::module_fd_option.size());
    }
  }
  if (fd < 0 || calls_fd < 0 || view_fd < 0) {
    say("this program is started by pelmor-connect, not by hand");
    return 2;
  }
  // What the core gave stays in this process: WebKit's web and network
  // processes, which run the page's code, must not inherit a line to the core.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (const int given : {fd, calls_fd, view_fd}) fcntl(given, F_SETFD, FD_CLOEXEC);
  }
  // Environment changes only while this is the process's one thread.
  use_lean_process_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    say("cannot open the display");
    return 1;
  }
  auto connection = channel::connect(fd, false);
  if (!connection) {
    say(connection.error());
    return 1;
  }
  // The core went, or broke the page calls' framing: this window goes too.
  auto page_calls = channel::PageCalls::make(calls_fd, [] { end_now(0); });
  if (!page_calls) {
    say(page_calls.error());
    return 1;
  }
  // Alive until the process ends: the loop's handlers hold it.
  auto* process = new WindowProcess(*connection, std::move(*page_calls), settings::identifier, view_fd);
  if (auto started = process->start(); !started) {
    say(started.error());
    return 1;
  }
  gtk_main();
  end_now(0);
}

}  // namespace pelmor::window
