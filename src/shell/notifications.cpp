#include "shell/notifications.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>

namespace pelmor::shell {
namespace {

void say_once(const char* what) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr, "[pelmor-connect] notifications: %s; none are shown\n", what);
}

}  // namespace

std::string notification_text(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string escaped;
  escaped.reserve(text.size());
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

void send_notification(const std::string& app_name, const std::string& summary, const std::string& body) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string shown_summary = notification_text(summary);
  const std::string shown_body = notification_text(body);
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", shown_summary.c_str(),
                                      shown_body.c_str(), &actions, &hints, -1);
  // Floating until the call takes it; kept alive across the bus lookup.
  g_variant_ref_sink(arguments);
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* arguments = static_cast<GVariant*>(data);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          say_once(error->message);
          g_error_free(error);
          g_variant_unref(arguments);
          return;
        }
        g_dbus_connection_call(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* answer, gpointer) {
              GError* failure = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), answer, &failure);
              if (reply != nullptr) {
                g_variant_unref(reply);
                return;
              }
              say_once(failure->message);
              g_error_free(failure);
            },
            nullptr);
        g_variant_unref(arguments);
        g_object_unref(bus);
      },
      arguments);
}

}  // namespace pelmor::shell
