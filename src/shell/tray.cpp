#include "shell/tray.h"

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

struct AppIndicatorApi {
  GObject* (*new_with_path)(const gchar* id, const gchar* icon_name, AppIndicatorCategory category,
                            const gchar* icon_theme_path);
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
      if (loaded->new_with_path && loaded->set_status && loaded->set_menu) return loaded;
      delete loaded;
      dlclose(handle);
    }
    return nullptr;
  }();
  return api;
}

void say_no_icon(const std::string& why) {
  std::fprintf(stderr,
               "[pelmor-connect] tray: %s; no tray icon, launching the agent again shows its window\n",
               why.c_str());
}

// Tells the user once when nothing on the bus will show the icon. Not
// waited for: the answer arrives on the main loop.
void check_for_host(GDBusConnection* bus) {
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* answer, gpointer) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), answer, nullptr);
        gboolean host = FALSE;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (!host) say_no_icon("no StatusNotifier host on the session bus");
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
    std::string text = error->message;
    g_error_free(error);
    return fail("cannot write the tray icon: " + text);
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

  void apply(const std::string& name, const std::string& title) const {
    const AppIndicatorApi* api = load_api();
    if (api->set_icon_full != nullptr) api->set_icon_full(indicator, name.c_str(), title.c_str());
    if (api->set_title != nullptr) api->set_title(indicator, title.c_str());
  }
  // Once the session bus is connected; trouble is said on stderr, and
  // the agent goes on without an icon.
  void make_indicator(GDBusConnection* bus) {
    const AppIndicatorApi* api = load_api();
    indicator = api->new_with_path(id.c_str(), id.c_str(), app_indicator_category_application_status,
                                   icon_dir.c_str());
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

  std::vector<std::unique_ptr<Entry>> entries;
  std::function<void(const std::string&)> on_item;
};

TrayIcon::~TrayIcon() {
  if (impl_->connecting != nullptr) {
    g_cancellable_cancel(impl_->connecting);
    g_object_unref(impl_->connecting);
  }
  if (impl_->indicator != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu != nullptr) g_object_unref(impl_->menu);
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::make(const std::string& id, GdkPixbuf* icon,
                                                 std::vector<TrayItem> items,
                                                 std::function<void(const std::string&)> on_item) {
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
          say_no_icon(std::string("no session bus (") + error->message + ")");
          g_error_free(error);
          return;
        }
        static_cast<Impl*>(data)->make_indicator(bus);
        g_object_unref(bus);
      },
      &impl);
  return tray;
}

Status TrayIcon::show_state(const std::string& name, GdkPixbuf* image, const std::string& title) {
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
  if (impl_->on_bus) {
    impl_->apply(name, title);
  } else {
    impl_->waiting.emplace(name, title);
  }
  return {};
}

}  // namespace pelmor::shell
