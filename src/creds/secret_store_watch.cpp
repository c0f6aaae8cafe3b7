/*
 * Turns D-Bus signals about the Secret Service into StoreChange callbacks. make() opens a private
 * connection to the session bus and subscribes a small table of signal rules on it; on_owner and
 * on_collection turn what arrives into a call of the stored callback. The destructor undoes this
 * in order: subscriptions first, then the connection.
 */
#include "creds/secret_store_watch.h"

#include <gio/gio.h>

#include <string_view>
#include <vector>

namespace pelmor {
namespace {

constexpr const char* secrets_bus_name = "org.freedesktop.secrets";

// Shared by the subscriptions: freed with the last of them, which GDBus
// releases on the context they dispatch on, after any callback in flight.
struct Listener {
  std::function<void(StoreChange)> on_change;
};

void release(gpointer data) { delete static_cast<Listener*>(data); }

void on_owner(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
              gpointer data) {
  // Reading a child with a format that does not fit its type is an error in GLib, so a signal of
  // another shape is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const char* new_owner = nullptr;
  g_variant_get_child(parameters, 2, "&s", &new_owner);
  // The new owner is empty when the name is lost: ":1.5" to "" reports nothing, while "" to ":1.5"
  // or ":1.5" to ":1.9" reports appeared.
  if (new_owner != nullptr && *new_owner != '\0') static_cast<Listener*>(data)->on_change(StoreChange::appeared);
}

void on_collection(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                   gpointer data) {
  static_cast<Listener*>(data)->on_change(StoreChange::changed);
}

}  // namespace

struct SecretStoreWatch::Impl {
  GDBusConnection* connection = nullptr;
  std::vector<guint> subscriptions;
};

std::unique_ptr<SecretStoreWatch> SecretStoreWatch::make(std::function<void(StoreChange)> on_change) {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // A connection of its own: the bus going away must not end the agent,
  // as it would on GIO's shared one.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  std::unique_ptr<SecretStoreWatch> watch(new SecretStoreWatch);
  watch->impl_ = std::make_unique<Impl>();
  watch->impl_->connection = connection;
  struct Rule {
    const char* sender;
    const char* interface;
    const char* member;
    const char* path;
    const char* arg0;
    GDBusSignalCallback callback;
  };
  // A null path or arg0 matches anything. The first argument of PropertiesChanged is the interface
  // whose properties changed, so arg0 keeps out changes to items and other objects.
  const Rule rules[] = {
      {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
       secrets_bus_name, on_owner},
      {secrets_bus_name, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
       "org.freedesktop.Secret.Collection", on_collection},
      {secrets_bus_name, "org.freedesktop.Secret.Service", "CollectionChanged", nullptr, nullptr, on_collection},
  };
  for (const Rule& rule : rules) {
    // Each subscription gets a Listener with its own copy of on_change, because release runs once
    // per subscription and deletes what it is given.
    watch->impl_->subscriptions.push_back(g_dbus_connection_signal_subscribe(
        connection, rule.sender, rule.interface, rule.member, rule.path, rule.arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        rule.callback, new Listener{on_change}, release));
  }
  return watch;
}

SecretStoreWatch::~SecretStoreWatch() {
  if (!impl_) return;
  for (const guint id : impl_->subscriptions) g_dbus_connection_signal_unsubscribe(impl_->connection, id);
  // Without a callback the close is only started here, and the destructor does not wait for it.
  g_dbus_connection_close(impl_->connection, nullptr, nullptr, nullptr);
  g_object_unref(impl_->connection);
}

}  // namespace pelmor
