/*
 * Sends notifications over the session bus without waiting, and runs a callback when the user
 * picks an action. Both senders meet in call_notify, which builds the arguments at once, looks up
 * the bus, sends Notify and, where there is an action, passes the returned id on. That id keys the
 * callback in a process-wide map, from which the signal handler removes it once the action is
 * invoked or the notification closed. The map has no lock, so its users must stay on the main
 * thread.
 */
#include "shell/notifications.h"

#include "util/glib_error.h"
#include "util/log.h"
#include "util/main_thread.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace pelmor::shell {
namespace {

// One flag serves both a failed bus lookup and a failed Notify: exchange lets the first caller
// through, and later failures are dropped even when their text differs.
void say_once(const std::string& what) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  Log{"notifications"}.say(what + "; none are shown");
}

}  // namespace

std::string notification_text(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string escaped;
  escaped.reserve(text.size());
  // Going byte by byte is sound because UTF-8 never uses ASCII bytes inside a longer character. A
  // single pass keeps the entities it adds from being escaped again: "R&D" grows from 3 bytes to
  // 7, once.
  for (const gchar* c = valid; *c != '\0'; ++c) {
    switch (*c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += *c;
    }
  }
  g_free(valid);
  return escaped;
}

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";

// The actions of the notifications still shown, by the service's id. Main
// thread only: the signals are delivered on the main context that
// subscribed, the Notify answers on the one that called.
struct Actions {
  GDBusConnection* bus = nullptr;  // held once subscribed, for the process's life
  std::map<std::uint32_t, std::function<void()>> by_id;
};

Actions& actions() {
  static Actions* all = new Actions;  // never freed: signals may come until the end
  return *all;
}

void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer) {
  auto& all = actions();
  guint32 id = 0;
  // The type is checked first because g_variant_get requires a matching format. The key is
  // borrowed from `parameters` and not compared, since both actions of a notification share one
  // callback.
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    auto found = all.by_id.find(id);
    if (found == all.by_id.end()) return;
    // Moved out and erased before it runs, so a second signal for this id finds nothing, and the
    // callback may itself change the map without upsetting the iterator.
    std::function<void()> run = std::move(found->second);
    all.by_id.erase(found);
    if (run) run();
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Erasing an unknown id does nothing, which covers a close that follows an invoked action and
    // notifications sent without one.
    all.by_id.erase(id);
  }
}

// One subscription for the process, made before the first notification
// with an action is sent: the service's signals name the notification.
void subscribe_once(GDBusConnection* bus) {
  auto& all = actions();
  if (all.bus != nullptr) return;
  all.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  g_dbus_connection_signal_subscribe(bus, nullptr, service_name, nullptr, service_path, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal, nullptr, nullptr);
}

// Sends a Notify with `actions_list` ("as"); `on_id` gets the service's id.
void call_notify(const NotificationSource& source, const std::string& summary, const std::string& body,
                 const std::vector<std::string>& actions_list,
                 std::function<void(GDBusConnection*, std::uint32_t)> on_id) {
  GVariantBuilder action_texts;
  g_variant_builder_init(&action_texts, G_VARIANT_TYPE("as"));
  for (const std::string& text : actions_list)
    g_variant_builder_add(&action_texts, "s", notification_text(text).c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!source.desktop_entry.empty())
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(source.desktop_entry.c_str()));
  const std::string shown_summary = notification_text(summary);
  const std::string shown_body = notification_text(body);
  // The variant copies the strings, so the caller's references need not last until the call is
  // sent. 0 replaces no earlier notification, and -1 leaves the display time to the service.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", source.app_name.c_str(), 0u, source.icon.c_str(), shown_summary.c_str(),
                    shown_body.c_str(), &action_texts, &hints, -1);
  struct Pending {
    GVariant* arguments;
    std::function<void(GDBusConnection*, std::uint32_t)> on_id;
  };
  // Floating until the call takes it; kept alive across the bus lookup.
  auto* pending = new Pending{g_variant_ref_sink(arguments), std::move(on_id)};
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          say_once(take_error_text(error));
          g_variant_unref(pending->arguments);
          return;
        }
        GVariant* arguments = pending->arguments;
        // Subscribing before Notify goes out means the user's choice cannot come ahead of the
        // subscription. A plain notification has an empty on_id and needs none.
        if (pending->on_id) subscribe_once(bus);
        // `pending` is destroyed when this lambda returns, before the answer arrives, so the
        // callback moves to an allocation of its own, which the answer's lambda takes over and
        // frees.
        auto* answer_to = new std::function<void(GDBusConnection*, std::uint32_t)>(std::move(pending->on_id));
        g_dbus_connection_call(
            bus, service_name, service_path, service_name, "Notify", arguments, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* answer, gpointer data) {
              std::unique_ptr<std::function<void(GDBusConnection*, std::uint32_t)>> on_id(
                  static_cast<std::function<void(GDBusConnection*, std::uint32_t)>*>(data));
              GError* failure = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), answer, &failure);
              if (reply != nullptr) {
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                g_variant_unref(reply);
                if (*on_id) (*on_id)(G_DBUS_CONNECTION(source), id);
                return;
              }
              say_once(take_error_text(failure));
            },
            answer_to);
        // The call holds its own reference to the arguments by now; this drops the one taken by
        // g_variant_ref_sink.
        g_variant_unref(arguments);
        g_object_unref(bus);
      },
      pending);
}

}  // namespace

Result<std::string> write_notification_icon(const std::string& identifier, GdkPixbuf* icon) {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail("cannot make " + dir + ": " + g_strerror(errno));
  const std::string path = dir + "/notification-icon.png";
  // The icon is written beside its final name and then renamed over it, so a reader never meets a
  // half-written file. With process id 4321 the partial file ends in ".png.4321", apart from
  // another process's.
  const std::string partial = path + "." + std::to_string(getpid());
  GError* error = nullptr;
  if (!gdk_pixbuf_save(icon, partial.c_str(), "png", &error, nullptr)) {
    return fail("cannot write the notifications' icon: " + take_error_text(error));
  }
  if (rename(partial.c_str(), path.c_str()) != 0) {
    // The text is taken before unlink, which may overwrite errno.
    std::string text = g_strerror(errno);
    unlink(partial.c_str());
    return fail("cannot write the notifications' icon: " + text);
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return fail("cannot name the notifications' icon " + path);
  std::string answer = uri;
  g_free(uri);
  return answer;
}

void send_notification(const NotificationSource& source, const std::string& summary, const std::string& body) {
  assert_main_thread();
  call_notify(source, summary, body, {}, {});
}

void send_notification_with_action(const NotificationSource& source, const std::string& summary,
                                   const std::string& body, const std::string& action_label,
                                   std::function<void()> on_action) {
  assert_main_thread();
  // The list alternates key and label, so these four strings make two actions.
  call_notify(source, summary, body, {"default", action_label, "open", action_label},
              [on_action = std::move(on_action)](GDBusConnection*, std::uint32_t id) {
                // The id exists only once the service has answered, so the callback is stored
                // here; if Notify fails, it is freed without ever entering the map.
                actions().by_id[id] = on_action;
              });
}

}  // namespace pelmor::shell
