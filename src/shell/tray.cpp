#include "shell/tray.h"

#include "shell/display_environment.h"
#include "shell/x11.h"
#include "util/glib_error.h"
#include "util/log.h"
#include "util/main_thread.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace pelmor::shell {

namespace {

// The part of the AppIndicator API the icon needs, as its header declares it.
enum AppIndicatorCategory { app_indicator_category_application_status = 0 };
enum AppIndicatorStatus { app_indicator_status_passive = 0, app_indicator_status_active = 1 };

// The class's leading members, as its header declares them: the two
// overridable functions that make and drop the icon shown where no
// StatusNotifier host is (the older X tray), after the signal slots.
struct AppIndicatorClassHead {
  GObjectClass parent_class;
  void (*new_icon)(GObject*, gpointer);
  void (*new_attention_icon)(GObject*, gpointer);
  void (*new_status)(GObject*, const gchar*, gpointer);
  void (*new_icon_theme_path)(GObject*, const gchar*, gpointer);
  void (*new_label)(GObject*, const gchar*, const gchar*, gpointer);
  void (*connection_changed)(GObject*, gboolean, gpointer);
  void (*scroll_event)(GObject*, gint, GdkScrollDirection, gpointer);
  void (*reserved_ats)();
  GtkStatusIcon* (*fallback)(GObject*);
  void (*unfallback)(GObject*, GtkStatusIcon*);
};

struct AppIndicatorApi {
  GObject* (*new_with_path)(const gchar* id, const gchar* icon_name, AppIndicatorCategory category,
                            const gchar* icon_theme_path);
  GType (*get_type)();
  void (*set_status)(GObject* self, AppIndicatorStatus status);
  void (*set_menu)(GObject* self, GtkMenu* menu);
  // Older libraries may lack these: the icon then keeps its first look.
  void (*set_icon_full)(GObject* self, const gchar* icon_name, const gchar* icon_desc);
  void (*set_title)(GObject* self, const gchar* title);
};

std::vector<std::string> library_names() {
#ifdef PELMOR_AUTOMATION
  // Test builds: the tests stand in for a machine without the library.
  if (const char* names = std::getenv("PELMOR_TEST_TRAY_LIBRARIES"); names != nullptr) {
    std::vector<std::string> list;
    gchar** parts = g_strsplit(names, ":", -1);
    for (gchar** part = parts; *part != nullptr; ++part) {
      if (**part != '\0') list.emplace_back(*part);
    }
    g_strfreev(parts);
    return list;
  }
#endif
  return {std::begin(tray_libraries), std::end(tray_libraries)};
}

// Loaded once and never unloaded: GObject types it registers stay in use.
const AppIndicatorApi* load_api() {
  static const AppIndicatorApi* api = []() -> const AppIndicatorApi* {
    for (const auto& name : library_names()) {
      void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) continue;
      auto* loaded = new AppIndicatorApi{};
      loaded->new_with_path =
          reinterpret_cast<decltype(loaded->new_with_path)>(dlsym(handle, "app_indicator_new_with_path"));
      loaded->set_status =
          reinterpret_cast<decltype(loaded->set_status)>(dlsym(handle, "app_indicator_set_status"));
      loaded->set_menu =
          reinterpret_cast<decltype(loaded->set_menu)>(dlsym(handle, "app_indicator_set_menu"));
      loaded->set_icon_full =
          reinterpret_cast<decltype(loaded->set_icon_full)>(dlsym(handle, "app_indicator_set_icon_full"));
      loaded->set_title =
          reinterpret_cast<decltype(loaded->set_title)>(dlsym(handle, "app_indicator_set_title"));
      loaded->get_type = reinterpret_cast<decltype(loaded->get_type)>(dlsym(handle, "app_indicator_get_type"));
      if (loaded->new_with_path && loaded->set_status && loaded->set_menu) return loaded;
      delete loaded;
      dlclose(handle);
    }
    return nullptr;
  }();
  return api;
}

constexpr Log log{"tray"};

void say_no_icon(const std::string& why) {
  log.say(why + "; no tray icon, launching the agent again shows its window");
}

// Tells the user once where the icon is, or that there is none. The
// library shows its fallback icon only while no StatusNotifier watcher
// owns its name; a watcher without a host shows nothing. Not waited for:
// the answer arrives on the main loop.
void check_for_host(GDBusConnection* bus) {
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* answer, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), answer, &error);
        const bool no_watcher = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_clear_error(&error);
        gboolean host = FALSE;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (host) return;
        if (no_watcher && x11::x_tray_present()) {
          log.say("no StatusNotifier host on the session bus; the icon is in the X tray");
        } else {
          say_no_icon("no StatusNotifier host on the session bus");
        }
      },
      nullptr);
}

// The host reads the image from a file: the icon goes, as "<name>.png", into
// the directory of the icon `id`, of this user's own.
Result<std::string> write_icon(const std::string& id, const std::string& name, GdkPixbuf* icon) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" + id;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return fail("cannot make " + dir + ": " + g_strerror(errno));
  }
  std::string path = dir + "/" + name + ".png";
  std::string partial = path + "." + std::to_string(getpid());
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, partial.c_str(), "png", &error, nullptr)) {
    return fail("cannot write the tray icon: " + take_error_text(error));
  }
  if (rename(partial.c_str(), path.c_str()) != 0) {
    std::string text = g_strerror(errno);
    unlink(partial.c_str());
    return fail("cannot write the tray icon: " + text);
  }
  return dir;
}

}  // namespace

struct TrayIcon::Impl {
  struct Entry {
    Impl* owner;
    std::string id;
  };
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string id;
  std::string icon_dir;
  GCancellable* connecting = nullptr;  // the session bus asked for, before the item is made
  std::vector<std::string> written;    // icon names already in the directory
  // A change asked of the library before its item is on the bus makes it
  // connect a second time: the newest look waits here, applied on
  // "connection-changed".
  bool on_bus = false;
  std::optional<std::pair<std::string, std::string>> waiting;  // icon name, title
  // The newest look, for the X tray's icon, which is ours: the library
  // hands it none of the item's changes. Owned references.
  GdkPixbuf* image = nullptr;
  std::string title;
  GtkStatusIcon* x_tray_icon = nullptr;  // while the library falls back to the X tray
  // A docked icon whose toolkit side never learnt the size the tray gave
  // it stays unpainted; checked once after each docking (see
  // check_x_tray_size).
  guint size_check = 0;
  int redocks = 0;

  void apply(const std::string& name, const std::string& title) const {
    const AppIndicatorApi* api = load_api();
    if (api->set_icon_full != nullptr) api->set_icon_full(indicator, name.c_str(), title.c_str());
    if (api->set_title != nullptr) api->set_title(indicator, title.c_str());
  }
  void set_look(GdkPixbuf* shown, const std::string& text) {
    if (shown != image) {
      g_object_ref(shown);
      if (image != nullptr) g_object_unref(image);
      image = shown;
    }
    title = text;
    if (x_tray_icon != nullptr) show_in_x_tray();
  }

  // GtkStatusIcon is deprecated in favour of StatusNotifier items; it is
  // what the older X tray hosts.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void show_in_x_tray() const {
    gtk_status_icon_set_from_pixbuf(x_tray_icon, image);
    gtk_status_icon_set_title(x_tray_icon, title.c_str());
    gtk_status_icon_set_tooltip_text(x_tray_icon, title.empty() ? nullptr : title.c_str());
  }
  // Where no StatusNotifier watcher is, the library asks for an icon of
  // the older X tray. Only an X display has one: elsewhere (Wayland) there
  // is none, and a status icon made there fails on every call.
  GtkStatusIcon* make_x_tray_icon() {
    if (!x11::is_x11(gdk_display_get_default()) || x_tray_icon != nullptr) return nullptr;
    load_desktop_theme();
    x_tray_icon = gtk_status_icon_new();
    gtk_status_icon_set_name(x_tray_icon, id.c_str());
    show_in_x_tray();
    auto popup = +[](GtkStatusIcon*, gpointer data) {
      gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(data)->menu), nullptr);
    };
    g_signal_connect(x_tray_icon, "activate", G_CALLBACK(popup), this);
    g_signal_connect(x_tray_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(data)->menu), nullptr);
                     }),
                     this);
    g_signal_connect(x_tray_icon, "notify::embedded", G_CALLBACK(+[](GtkStatusIcon* icon, GParamSpec*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->stop_size_check();
                       if (gtk_status_icon_is_embedded(icon)) {
                         self->size_check = g_timeout_add_seconds(2, check_x_tray_size, self);
                       }
                     }),
                     this);
    gtk_status_icon_set_visible(x_tray_icon, TRUE);
    // The library keeps this reference until it drops the icon.
    return x_tray_icon;
  }
  void stop_size_check() {
    if (size_check != 0) g_source_remove(size_check);
    size_check = 0;
  }
  // An X tray resizes the docked icon's window to its own height; the
  // toolkit then lays the icon out at that size and paints it. Under load a
  // tray's resize can reach the window without the toolkit ever laying the
  // icon out (seen with trayer): the icon stays blank for good. Where the
  // window's real size and the icon's layout differ after docking, the icon
  // is docked again, a few times at most.
  static gboolean check_x_tray_size(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->size_check = 0;
    GtkStatusIcon* icon = self->x_tray_icon;
    if (icon == nullptr || !gtk_status_icon_is_embedded(icon)) return G_SOURCE_REMOVE;
    switch (x11::x_tray_icon_fit(icon)) {
      case x11::IconFit::gone:
        break;
      case x11::IconFit::fits:
        self->redocks = 0;
        break;
      case x11::IconFit::other_size:
        if (self->redocks >= 3) break;
        ++self->redocks;
        gtk_status_icon_set_visible(icon, FALSE);
        gtk_status_icon_set_visible(icon, TRUE);
        break;
    }
    return G_SOURCE_REMOVE;
  }
  void drop_x_tray_icon(GtkStatusIcon* icon) {
    if (icon == x_tray_icon) stop_size_check();
    g_signal_handlers_disconnect_by_data(icon, this);
    gtk_status_icon_set_visible(icon, FALSE);
    if (icon == x_tray_icon) x_tray_icon = nullptr;
    g_object_unref(icon);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  // Once the session bus is connected; trouble is said on stderr, and
  // the agent goes on without an icon.
  void make_indicator(GDBusConnection* bus) {
    const AppIndicatorApi* api = load_api();
    indicator = new_indicator(*api);
    if (indicator == nullptr) {
      say_no_icon("the AppIndicator library cannot make the icon");
      return;
    }
    g_signal_connect(indicator, "connection-changed",
                     G_CALLBACK(+[](GObject*, gboolean connected, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->on_bus = connected != FALSE;
                       if (self->on_bus && self->waiting) {
                         self->apply(self->waiting->first, self->waiting->second);
                         self->waiting.reset();
                       }
                     }),
                     this);
    api->set_menu(indicator, GTK_MENU(menu));
    api->set_status(indicator, app_indicator_status_active);
    check_for_host(bus);
  }

  // The library's item with the X tray's icon made here. Without the
  // library's type (an older library), its own item, whose fallback icon
  // keeps its first look.
  GObject* new_indicator(const AppIndicatorApi& api);
  static constexpr const char* impl_key = "pelmor-tray";
  static inline Impl* making = nullptr;  // the Impl whose item is being constructed
  static Impl* owner_of(GObject* indicator);
  static GType indicator_type(const AppIndicatorApi& api);

  std::vector<std::unique_ptr<Entry>> entries;
  std::function<void(const std::string&)> on_item;
};

// The library's item type with the two overridable functions that make and
// drop the X tray's icon; the item they are called for holds its Impl.
TrayIcon::Impl* TrayIcon::Impl::owner_of(GObject* indicator) {
  if (auto* owner = static_cast<Impl*>(g_object_get_data(indicator, impl_key)); owner != nullptr) return owner;
  return making;
}

GType TrayIcon::Impl::indicator_type(const AppIndicatorApi& api) {
  static GType type = [&]() -> GType {
    if (api.get_type == nullptr) return G_TYPE_INVALID;
    const GType parent = api.get_type();
    GTypeQuery query;
    g_type_query(parent, &query);
    if (query.type == G_TYPE_INVALID || query.class_size < sizeof(AppIndicatorClassHead)) return G_TYPE_INVALID;
    return g_type_register_static_simple(
        parent, "PelmorTrayIndicator", query.class_size,
        [](gpointer klass, gpointer) {
          auto* head = static_cast<AppIndicatorClassHead*>(klass);
          head->fallback = [](GObject* indicator) -> GtkStatusIcon* {
            Impl* impl = owner_of(indicator);
            return impl != nullptr ? impl->make_x_tray_icon() : nullptr;
          };
          head->unfallback = [](GObject* indicator, GtkStatusIcon* icon) {
            if (Impl* impl = owner_of(indicator); impl != nullptr) {
              impl->drop_x_tray_icon(icon);
            } else {
              g_object_unref(icon);
            }
          };
        },
        query.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

GObject* TrayIcon::Impl::new_indicator(const AppIndicatorApi& api) {
  const GType type = indicator_type(api);
  if (type == G_TYPE_INVALID) {
    return api.new_with_path(id.c_str(), id.c_str(), app_indicator_category_application_status,
                             icon_dir.c_str());
  }
  // The properties app_indicator_new_with_path sets. Should the library
  // fall back while constructing, the item's owner is known already.
  making = this;
  GObject* made = G_OBJECT(g_object_new(type, "id", id.c_str(), "category", "ApplicationStatus", "icon-name",
                                        id.c_str(), "icon-theme-path", icon_dir.c_str(), nullptr));
  making = nullptr;
  g_object_set_data(made, impl_key, this);
  return made;
}

TrayIcon::~TrayIcon() {
  if (impl_->connecting != nullptr) {
    g_cancellable_cancel(impl_->connecting);
    g_object_unref(impl_->connecting);
  }
  if (impl_->indicator != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    // The library drops its X tray icon, if any, when the item goes, which
    // may be after this Impl.
    g_object_set_data(impl_->indicator, Impl::impl_key, nullptr);
    if (impl_->x_tray_icon != nullptr) {
      impl_->stop_size_check();
      g_signal_handlers_disconnect_by_data(impl_->x_tray_icon, impl_.get());
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(impl_->x_tray_icon, FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu != nullptr) g_object_unref(impl_->menu);
  if (impl_->image != nullptr) g_object_unref(impl_->image);
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::make(const std::string& id, GdkPixbuf* icon,
                                                 std::vector<TrayItem> items,
                                                 std::function<void(const std::string&)> on_item) {
  assert_main_thread();
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.on_item = std::move(on_item);

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("cannot make the tray menu");
  impl.menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return fail("cannot make the tray menu item " + item.id);
    gtk_widget_set_sensitive(widget, item.enabled);
    auto& entry = impl.entries.emplace_back(std::make_unique<Impl::Entry>(Impl::Entry{&impl, item.id}));
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                       auto* chosen = static_cast<Impl::Entry*>(data);
                       if (chosen->owner->on_item) chosen->owner->on_item(chosen->id);
                     }),
                     entry.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
  }
  gtk_widget_show_all(impl.menu);

  const AppIndicatorApi* api = load_api();
  if (api == nullptr) {
    say_no_icon("no AppIndicator library");
    return tray;
  }
  impl.id = id;
  auto dir = write_icon(id, id, icon);
  if (!dir) return fail(dir.error());
  impl.icon_dir = *dir;
  impl.set_look(icon, "");
  // The library looks the watcher's name up and asks for its own bus
  // connection at once, and uses that connection when the name answers:
  // when the name answers first, its item never goes on the bus. With the
  // session bus connected beforehand its connection comes first (no start
  // in 140 under load missed the icon, against about 1 in 10 before).
  impl.connecting = g_cancellable_new();
  g_bus_get(
      G_BUS_TYPE_SESSION, impl.connecting,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the icon is gone
        }
        if (bus == nullptr) {
          say_no_icon("no session bus (" + take_error_text(error) + ")");
          return;
        }
        static_cast<Impl*>(data)->make_indicator(bus);
        g_object_unref(bus);
      },
      &impl);
  return tray;
}

Status TrayIcon::show_state(const std::string& name, GdkPixbuf* image, const std::string& title) {
  assert_main_thread();
  const AppIndicatorApi* api = load_api();
  // No library, or none that loads: no icon to change. An icon still being
  // made takes the look once on the bus.
  if (api == nullptr || impl_->id.empty()) return {};
  if (api->set_icon_full != nullptr &&
      std::find(impl_->written.begin(), impl_->written.end(), name) == impl_->written.end()) {
    auto dir = write_icon(impl_->id, name, image);
    if (!dir) return fail(dir.error());
    impl_->written.push_back(name);
  }
  impl_->set_look(image, title);
  if (impl_->on_bus) {
    impl_->apply(name, title);
  } else {
    impl_->waiting.emplace(name, title);
  }
  return {};
}

}  // namespace pelmor::shell
