/*
 * Keeps the agent's token as an item in the desktop's Secret Service, reached directly over D-Bus.
 * Reading, saving, clearing and preparing each build a StoreCall on the stack, open it to get a
 * private connection and a session, and then work on the item or its collection; nothing is kept
 * between calls. open() has to succeed before the other operations, which use its connection and
 * session path. Where the service answers with a prompt, the calling thread blocks in run_prompt
 * until the prompt ends. Failures travel as StoreError: the kind steers the next step, the text is
 * what saving and preparing report.
 */
#include "creds/token_store.h"

#include "util/utf8.h"

#include <settings/settings.h>

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace pelmor {
namespace {

constexpr const char* secrets_bus_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* item_interface = "org.freedesktop.Secret.Item";
constexpr const char* prompt_interface = "org.freedesktop.Secret.Prompt";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
// The Secret Service returns this path where a reply must hold an object path but there is no
// object: no prompt to show, or no collection behind an alias.
constexpr const char* no_object = "/";

constexpr std::string_view user_name = "agent_token";
constexpr std::string_view target_name = "default";
constexpr const char* default_alias = "default";
// The label of a default collection the agent makes where there is none.
constexpr const char* new_collection_label = "Trousseau par défaut";

// A prompt is waited for in one-second steps, for at most a year.
constexpr long long max_prompt_steps = 31'536'000;
constexpr guint prompt_step_ms = 1000;

std::string service_name() { return std::string(settings::identifier); }

// Gives "agent_token@SERVICE:default (PACKAGE VERSION)". This is display text only: lookups go by
// attributes, so a new version in the label does not hide an older item.
std::string item_label() {
  return std::string(user_name) + "@" + service_name() + ":" + std::string(target_name) + " (" +
         std::string(settings::package_name) + " " + std::string(settings::version) + ")";
}

// ---- Errors ---------------------------------------------------------------

// `locked` and `no_result` are `access` failures that callers tell apart.
enum class ErrorKind { no_entry, not_utf8, ambiguous, access, locked, no_result, platform };

struct StoreError {
  ErrorKind kind;
  std::string text;  // exactly what save_agent_token hands to its caller
};

template <class T>
using Outcome = std::expected<T, StoreError>;

std::unexpected<StoreError> store_error(ErrorKind kind, std::string text) {
  return std::unexpected<StoreError>(StoreError{kind, std::move(text)});
}

std::unexpected<StoreError> no_entry() {
  return store_error(ErrorKind::no_entry, "No matching entry found in secure storage");
}

std::unexpected<StoreError> access_error(std::string_view detail, ErrorKind kind = ErrorKind::access) {
  return store_error(kind, "Couldn't access platform secure storage: " + std::string(detail));
}

std::unexpected<StoreError> no_result() {
  return access_error("Secret Service: no result found", ErrorKind::no_result);
}

std::unexpected<StoreError> prompt_dismissed() {
  return access_error("Secret Service: unlock prompt was dismissed");
}

std::unexpected<StoreError> bus_error(std::string_view message) {
  return store_error(ErrorKind::platform,
                     "Platform secure storage failure: DBus error: " + std::string(message));
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The Secret Service's own "locked" and "no such object" errors keep their
// meaning; every other failure carries the bus's message, without GDBus's
// "GDBus.Error:<name>: " prefix.
std::unexpected<StoreError> from_gerror(GError* raw) {
  // Takes ownership of the error, so callers must not free it afterwards. A null error is accepted
  // and gets a text of its own.
  ErrorPtr error(raw);
  if (!error) return bus_error("unknown error");
  // Gives null for an error raised locally, such as a failed connection; those go straight to
  // bus_error below. The returned name is allocated, hence the copy and the g_free.
  if (char* remote = g_dbus_error_get_remote_error(error.get())) {
    const std::string name = remote;
    g_free(remote);
    if (name == "org.freedesktop.Secret.Error.IsLocked")
      return access_error("Secret Service: object locked", ErrorKind::locked);
    if (name == "org.freedesktop.Secret.Error.NoSuchObject") return no_result();
    g_dbus_error_strip_remote_error(error.get());
  }
  return bus_error(error->message ? error->message : "");
}

// ---- GVariant helpers -------------------------------------------------------

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// g_variant_get_child_value returns a new reference, which the VariantPtr drops; the child stays
// valid even if the parent is released first.
VariantPtr child(GVariant* v, gsize index) { return VariantPtr(g_variant_get_child_value(v, index)); }

// The "&o" format lends pointers into the array. They are copied into strings because callers pass
// a temporary child that is gone at the end of the statement.
std::vector<std::string> object_paths(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// What finds the item written without "target".
Attributes attributes_without_target() {
  return {{"service", service_name()}, {"username", std::string(user_name)}};
}

// What finds the item.
Attributes lookup_attributes() {
  auto attributes = attributes_without_target();
  attributes.insert(attributes.begin(), {"target", std::string(target_name)});
  return attributes;
}

// What a new item carries; "application" only names who stored it.
Attributes item_attributes() {
  auto attributes = lookup_attributes();
  // Left out of lookup_attributes, so an item stored under another package name is still found.
  attributes.emplace_back("application", std::string(settings::package_name));
  return attributes;
}

// Returns a floating reference, to be handed to a g_variant_new or builder call that takes it
// over; a caller that keeps it would have to sink it.
GVariant* attributes_variant(const Attributes& attributes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes)
    g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
  return g_variant_builder_end(&builder);
}

GVariant* byte_array(std::string_view bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}


// ---- One call's connection and session ------------------------------------

// What a prompt's signals report while the caller waits for it.
struct PromptWait {
  const std::string* service_owner = nullptr;
  bool completed = false;
  bool dismissed = false;
  std::optional<std::string> failure;
  long long steps = 0;
};

// The "(bv)" signal carries the dismissed flag and a result. The result is not kept, so a caller
// that needs it asks the service again, as default_collection_or_new does with the alias.
void on_prompt_completed(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
  gboolean dismissed = FALSE;
  g_variant_get_child(parameters, 0, "b", &dismissed);
  wait->completed = true;
  wait->dismissed = dismissed;
}

void on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  // A prompt belongs to the process that created it, so a restarted service ends the wait just as
  // a vanished one does: with owner ":1.5", both "" and ":1.9" count as a failure.
  if (*wait->service_owner != new_owner)
    wait->failure = std::string(secrets_bus_name) + " left the bus before its prompt completed";
}

void on_connection_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* wait = static_cast<PromptWait*>(data);
  // The error is null when the close was not caused by one. The fixed text makes sure failure is
  // set in either case, since that is what ends the wait loop.
  wait->failure = error && error->message ? error->message : "The connection is closed";
}

// Besides counting, the tick wakes the blocking iteration in run_prompt, so its step limit is
// checked even when no signal arrives.
gboolean on_prompt_step(gpointer data) {
  ++static_cast<PromptWait*>(data)->steps;
  return G_SOURCE_CONTINUE;
}

// Lives on the calling thread's stack for one public call. Its main context
// is the thread's default while it exists, so the connection's signals are
// dispatched to it and to nothing else (the GTK loop, if any, never sees
// them).
class StoreCall {
 public:
  // Pushed before open() makes the connection, because GDBus delivers signals on the context that
  // is the thread's default at the time of subscribing.
  StoreCall() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~StoreCall() {
    if (connection_) {
      // Closing comes before the loop below because it brings about the "closed" notice that the
      // loop dispatches.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // The connection's "closed" notice (and a signal subscription's release)
    // waits as a source in this context and holds the connection, which
    // holds the context: dispatch what is pending, or both stay alive with
    // the context's wake-up descriptor, one per call for the agent's life.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    // Push and pop act on the current thread's stack of contexts, so the object must be destroyed
    // on the thread that made it, after any context pushed later has been popped.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  // A private connection to the session bus and a "plain" session on it.
  // After a failure, service_absent() tells whether the bus answered but
  // nobody owned the Secret Service's name.
  Outcome<void> open() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return from_gerror(error);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) return from_gerror(error);

    // With "plain" no key is agreed, so the reply's variant is ignored and only the session path
    // at index 1 is kept.
    auto reply = call(service_path, service_interface, "OpenSession",
                      g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (!reply) {
      // Asked only after OpenSession failed, since that call lets the bus start the service on
      // demand; asked earlier, a service merely not started yet would count as absent. If this
      // query fails too, service_absent_ stays false. Either way the caller gets OpenSession's
      // error.
      auto owned = call("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", secrets_bus_name), "(b)", "org.freedesktop.DBus");
      if (owned) {
        gboolean has_owner = FALSE;
        g_variant_get(owned->get(), "(b)", &has_owner);
        service_absent_ = !has_owner;
      }
      return std::unexpected(reply.error());
    }
    session_ = string_at(reply->get(), 1);
    return {};
  }

  bool service_absent() const { return service_absent_; }

  // The one item that matches, as found: its path and whether it came from
  // the locked list (not unlocked here).
  struct Found {
    std::string item;
    bool locked = false;
  };
  Outcome<Found> find_item_as_is() {
    // The reply holds two lists, unlocked matches first and locked ones second, which is where
    // Found::locked comes from.
    auto reply = call(service_path, service_interface, "SearchItems",
                      g_variant_new("(@a{ss})", attributes_variant(lookup_attributes())), "(aoao)");
    if (!reply) return std::unexpected(reply.error());
    const auto unlocked = object_paths(child(reply->get(), 0).get());
    const auto locked = object_paths(child(reply->get(), 1).get());

    if (unlocked.empty() && locked.empty()) {
      auto item = find_item_without_target();
      if (!item) return std::unexpected(item.error());
      // The fallback search does not tell locked items apart, so false here means "not known to be
      // locked". read_agent_token learns the truth from the locked error of get_secret.
      return Found{*item, false};
    }
    // Both lists count together: one unlocked and one locked match make 2 and are refused, rather
    // than the unlocked one being preferred.
    if (unlocked.size() + locked.size() > 1) {
      std::vector<std::string> all = unlocked;
      all.insert(all.end(), locked.begin(), locked.end());
      return ambiguous(all);
    }
    if (!unlocked.empty()) return Found{unlocked.front(), false};
    return Found{locked.front(), true};
  }

  // The default collection, or one made now under the alias "default"
  // (the desktop may ask the user for the new keyring's password).
  Outcome<std::string> default_collection_or_new() {
    auto collection = read_default_alias();
    // Only an unset alias leads on to creating a collection. A collection that was found, or any
    // other error, is returned as it is, so a bus failure never creates a keyring.
    if (collection || collection.error().kind != ErrorKind::no_result) return collection;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(new_collection_label));
    auto reply = call(service_path, service_interface, "CreateCollection",
                      g_variant_new("(a{sv}s)", &properties, default_alias), "(oo)");
    if (!reply) return std::unexpected(reply.error());
    // The service returns either the new collection, or "/" here and a prompt at index 1. After
    // the prompt the new path is not known, so the alias is read again; if it is still unset, the
    // caller gets no_result.
    if (auto made = string_at(reply->get(), 0); made != no_object) return made;
    if (auto prompted = run_prompt_if_any(string_at(reply->get(), 1)); !prompted)
      return std::unexpected(prompted.error());
    return read_default_alias();
  }

  // Lets read_agent_token decide for itself whether to unlock, and so perhaps to prompt; find_item
  // unlocks without asking.
  Outcome<void> unlock_object(const std::string& object) { return unlock(object); }

  // The one item that matches, unlocked when it came from the locked list.
  Outcome<std::string> find_item() {
    auto found = find_item_as_is();
    if (!found) return std::unexpected(found.error());
    // Unlocking may show a prompt, so saving and clearing can block here until the user answers.
    if (found->locked) {
      if (auto unlocked_now = unlock(found->item); !unlocked_now) return std::unexpected(unlocked_now.error());
    }
    return found->item;
  }

  Outcome<std::string> get_secret(const std::string& item) {
    auto reply =
        call(item.c_str(), item_interface, "GetSecret", g_variant_new("(o)", session_.c_str()), "((oayays))");
    if (!reply) return std::unexpected(reply.error());
    auto secret = child(reply->get(), 0);
    // A secret is a struct of session, parameters, value and content type; index 2 is the value.
    auto value = child(secret.get(), 2);
    gsize size = 0;
    // The data pointer can be null for an empty value, hence the fallback. Passing the size keeps
    // zero bytes that a plain C string would end at.
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value.get(), &size, 1));
    return std::string(bytes ? bytes : "", size);
  }

  // Replaces the secret of an existing item; its label and attributes are not sent and stay as
  // they were.
  Outcome<void> set_secret(const std::string& item, const std::string& token) {
    auto reply = call(item.c_str(), item_interface, "SetSecret",
                      g_variant_new("(@(oayays))", secret_variant(token)), nullptr);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  Outcome<void> create_item(const std::string& token) {
    auto collection = default_collection_unlocked();
    // If the collection could not be checked or unlocked, for instance because the prompt was
    // dismissed, the item is still tried on the collection as it is. The service then decides, and
    // its answer replaces the earlier error.
    if (!collection) collection = read_default_alias();
    if (!collection) return std::unexpected(collection.error());

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(item_label().c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributes_variant(item_attributes()));
    // TRUE asks the service to replace an item with the same attributes instead of adding a second
    // one, which later lookups would report as ambiguous.
    auto reply = call(collection->c_str(), collection_interface, "CreateItem",
                      g_variant_new("(a{sv}@(oayays)b)", &properties, secret_variant(token), TRUE), "(oo)");
    if (!reply) return std::unexpected(reply.error());
    return run_prompt_if_any(string_at(reply->get(), 1));
  }

  Outcome<void> delete_item(const std::string& item) {
    auto reply = call(item.c_str(), item_interface, "Delete", nullptr, "(o)");
    if (!reply) return std::unexpected(reply.error());
    return run_prompt_if_any(string_at(reply->get(), 0));
  }

 private:
  // Sends one blocking request and takes over floating parameters. A reply that does not have
  // reply_type comes back as an error, so callers can read members by index without checking; a
  // null reply_type accepts any reply. The -1 is GDBus's default timeout, which is why waiting for
  // a user is left to run_prompt.
  Outcome<VariantPtr> call(const char* path, const char* interface, const char* method, GVariant* parameters,
                           const char* reply_type, const char* destination = secrets_bus_name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, destination, path, interface, method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return from_gerror(error);
    return VariantPtr(reply);
  }

  // A string or object path member of a reply.
  static std::string string_at(GVariant* tuple, gsize index) {
    // The text is copied while the temporary child still lives. The member must be a string or an
    // object path, which the reply type given to call() ensures.
    return g_variant_get_string(child(tuple, index).get(), nullptr);
  }

  // Builds the struct that get_secret takes apart: session, empty parameters, value, content type.
  // It names session_, so it is valid only on this object's connection and after open().
  GVariant* secret_variant(const std::string& token) const {
    return g_variant_new("(o@ay@ays)", session_.c_str(), byte_array({}), byte_array(token), "text/plain");
  }

  // An item written without "target": looked for in the default collection
  // only, and used as found.
  Outcome<std::string> find_item_without_target() {
    auto collection = read_default_alias();
    // Without a default collection this is no_result, not no_entry, so save_agent_token reports it
    // instead of going on to create_item. prepare_token_store is the call that makes the
    // collection.
    if (!collection) return std::unexpected(collection.error());
    auto reply = call(collection->c_str(), collection_interface, "SearchItems",
                      g_variant_new("(@a{ss})", attributes_variant(attributes_without_target())), "(ao)");
    if (!reply) return std::unexpected(reply.error());
    const auto found = object_paths(child(reply->get(), 0).get());
    if (found.empty()) return no_entry();
    if (found.size() > 1) return ambiguous(found);
    return found.front();
  }

  Outcome<std::string> read_default_alias() {
    auto reply =
        call(service_path, service_interface, "ReadAlias", g_variant_new("(s)", default_alias), "(o)");
    if (!reply) return std::unexpected(reply.error());
    auto collection = string_at(reply->get(), 0);
    if (collection == no_object) return no_result();
    return collection;
  }

  Outcome<std::string> default_collection_unlocked() {
    auto collection = read_default_alias();
    if (!collection) return collection;
    auto reply = call(collection->c_str(), properties_interface, "Get",
                      g_variant_new("(ss)", collection_interface, "Locked"), "(v)");
    if (!reply) return std::unexpected(reply.error());
    auto boxed = child(reply->get(), 0);
    // The reply is "(v)": child 0 is still the box, and g_variant_get_variant takes out the value
    // as a new reference.
    VariantPtr locked(g_variant_get_variant(boxed.get()));
    // Only a boolean false counts as unlocked. A value of another type is treated as locked, so
    // unlocking is tried.
    if (g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked.get()))
      return collection;
    if (auto unlocked = unlock(*collection); !unlocked) return std::unexpected(unlocked.error());
    return collection;
  }

  Outcome<void> unlock(const std::string& object) {
    const char* objects[] = {object.c_str()};
    auto reply = call(service_path, service_interface, "Unlock",
                      g_variant_new("(@ao)", g_variant_new_objv(objects, 1)), "(aoo)");
    // The service either unlocks at once and gives "/" as the prompt, or gives a prompt that must
    // be run first. The list of unlocked objects at index 0 is not read.
    if (!reply) return std::unexpected(reply.error());
    return run_prompt_if_any(string_at(reply->get(), 1));
  }

  // One item of the ambiguous listing: "label" {key="value", ...}, the
  // attributes in key order.
  Outcome<std::string> describe(const std::string& item) {
    auto reply =
        call(item.c_str(), properties_interface, "GetAll", g_variant_new("(s)", item_interface), "(a{sv})");
    if (!reply) return std::unexpected(reply.error());
    auto properties = child(reply->get(), 0);
    std::string label;
    std::map<std::string, std::string> attributes;
    // A property that is missing or has another type is not an error: it leaves the label or the
    // attributes empty, and with neither the text is "" {}.
    if (VariantPtr v{g_variant_lookup_value(properties.get(), "Label", G_VARIANT_TYPE_STRING)})
      label = g_variant_get_string(v.get(), nullptr);
    if (VariantPtr v{g_variant_lookup_value(properties.get(), "Attributes", G_VARIANT_TYPE("a{ss}"))}) {
      GVariantIter iter;
      g_variant_iter_init(&iter, v.get());
      const char* key = nullptr;
      const char* value = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) attributes[key] = value;
    }
    std::string text = "\"" + label + "\" {";
    bool first = true;
    // The map sorts by key whatever order the service used: label Mail with b=2 and a=1 gives
    // "Mail" {a="1", b="2"}. Quotes inside values are not escaped.
    for (const auto& [key, value] : attributes) {
      text += (first ? "" : ", ") + key + "=\"" + value + "\"";
      first = false;
    }
    return text + "}";
  }

  // "Entry is matched by N credentials: " and one "label" {attributes} per
  // item, separated by "; ". Reading an item's description can itself fail
  // on the bus; that failure is then the result.
  std::unexpected<StoreError> ambiguous(const std::vector<std::string>& items) {
    std::string listing;
    for (const auto& item : items) {
      auto described = describe(item);
      if (!described) return std::unexpected(described.error());
      // A description has at least its quotes and braces, so an empty listing can only mean the
      // first item. Two items give "A" {}; "B" {}.
      listing += (listing.empty() ? "" : "; ") + *described;
    }
    return store_error(ErrorKind::ambiguous,
                       "Entry is matched by " + std::to_string(items.size()) + " credentials: " + listing);
  }

  Outcome<void> run_prompt_if_any(const std::string& prompt) {
    if (prompt.empty() || prompt == no_object) return {};
    return run_prompt(prompt);
  }

  // Shows the prompt and blocks this thread until it completes. Only the
  // service's own "Completed" counts, and the wait ends early when the
  // service leaves the bus or the connection closes.
  Outcome<void> run_prompt(const std::string& prompt) {
    // Resolves the service's unique bus name, such as ":1.5". Subscribing to that name rather than
    // the well-known one ties "Completed" to the process that owns the prompt.
    auto owner_reply = call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                            g_variant_new("(s)", secrets_bus_name), "(s)", "org.freedesktop.DBus");
    if (!owner_reply) return std::unexpected(owner_reply.error());
    const std::string owner = string_at(owner_reply->get(), 0);

    PromptWait wait;
    wait.service_owner = &owner;
    // Subscribed before Prompt is called, so a prompt that completes at once is not missed.
    const guint completed_id = g_dbus_connection_signal_subscribe(
        connection_, owner.c_str(), prompt_interface, "Completed", prompt.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed, &wait, nullptr);
    const guint owner_id =
        g_dbus_connection_signal_subscribe(connection_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                           "NameOwnerChanged", "/org/freedesktop/DBus", secrets_bus_name,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &wait, nullptr);
    const gulong closed_id = g_signal_connect(connection_, "closed", G_CALLBACK(on_connection_closed), &wait);
    GSource* step = g_timeout_source_new(prompt_step_ms);
    g_source_set_callback(step, on_prompt_step, &wait, nullptr);
    g_source_attach(step, context_);

    auto shown = call(prompt.c_str(), prompt_interface, "Prompt", g_variant_new("(s)", ""), nullptr);
    if (shown) {
      // TRUE blocks until some source is ready, and the timer makes one ready about every second.
      // When Prompt itself failed the loop is skipped, but the clean-up below still runs.
      while (!wait.completed && !wait.failure && wait.steps < max_prompt_steps)
        g_main_context_iteration(context_, TRUE);
    }

    // All the hooks are removed on every path because each holds a pointer to wait, which lives in
    // this stack frame. One left behind could be dispatched by the destructor's loop and write to
    // a variable that is gone.
    g_source_destroy(step);
    g_source_unref(step);
    g_signal_handler_disconnect(connection_, closed_id);
    g_dbus_connection_signal_unsubscribe(connection_, owner_id);
    g_dbus_connection_signal_unsubscribe(connection_, completed_id);

    if (!shown) return std::unexpected(shown.error());
    // Checked before failure: one iteration can dispatch several sources, and a prompt that
    // completed just before the service left still counts as answered.
    if (wait.completed) {
      if (wait.dismissed) return prompt_dismissed();
      return {};
    }
    if (wait.failure) return bus_error(*wait.failure);
    return prompt_dismissed();  // a year without an answer
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  // Object path of the session from open(). The service ties it to this connection, so it cannot
  // be reused by another StoreCall.
  std::string session_;
  bool service_absent_ = false;
};

// The collection an item belongs to: the Secret Service names items below
// their collection's path.
std::string collection_of(const std::string& item) {
  // "/org/freedesktop/secrets/collection/login/7" gives
  // "/org/freedesktop/secrets/collection/login". A path with no slash, or only a leading one such
  // as "/7", gives an empty string.
  const auto slash = item.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : item.substr(0, slash);
}

}  // namespace

// May block on an unlock prompt, and drops the reasons that read_agent_token gives for a missing
// token.
std::optional<std::string> load_agent_token() { return read_agent_token(Prompting::allowed).token; }

TokenRead read_agent_token(Prompting prompting) {
  TokenRead read;
  StoreCall store;
  if (!store.open()) {
    read.store_absent = store.service_absent();
    return read;
  }
  auto found = store.find_item_as_is();
  if (!found) return read;
  if (found->locked) {
    // The && keeps unlock_object from being called when prompting is not allowed, so no prompt can
    // appear. A refused or failed unlock ends the same way: no token, and the collection's path in
    // locked_collection.
    const bool unlocked = prompting == Prompting::allowed && store.unlock_object(found->item).has_value();
    if (!unlocked) {
      read.locked_collection = collection_of(found->item);
      return read;
    }
  }
  auto secret = store.get_secret(found->item);
  if (!secret) {
    // An item found without "target" is used as found: locked, it waits too.
    if (secret.error().kind == ErrorKind::locked) read.locked_collection = collection_of(found->item);
    return read;
  }
  // A secret that is not UTF-8 is left out, and the caller sees the same result as when no item
  // exists.
  if (is_utf8(*secret)) read.token = std::move(*secret);
  return read;
}

// Makes sure a default collection exists, creating one if the alias is unset, which may prompt. It
// neither unlocks the collection nor touches the token's item.
Status prepare_token_store() {
  StoreCall store;
  if (auto opened = store.open(); !opened) return fail(opened.error().text);
  auto collection = store.default_collection_or_new();
  if (!collection) return fail(collection.error().text);
  return {};
}

Status save_agent_token(const std::string& token) {
  StoreCall store;
  if (auto opened = store.open(); !opened) return fail(opened.error().text);
  // Only no_entry leads to create_item. Any other error is returned before something is written,
  // so several matching items are listed to the caller and none of them is changed.
  auto item = store.find_item();
  Outcome<void> written;
  if (item)
    written = store.set_secret(*item, token);
  else if (item.error().kind == ErrorKind::no_entry)
    written = store.create_item(token);
  else
    return fail(item.error().text);
  if (!written) return fail(written.error().text);
  return {};
}

// Failures are dropped: with no service, no item or several matching items, nothing is deleted and
// the caller is not told. A locked item is unlocked first, so this can block on a prompt.
void clear_agent_token() {
  StoreCall store;
  if (!store.open()) return;
  auto item = store.find_item();
  if (!item) return;
  (void)store.delete_item(*item);
}

}  // namespace pelmor
