/*
 * Decides whether this process is the first for its identifier and, if not, passes the launch to
 * the one that is. start() runs in a fixed order: private bus connection, exported object, name
 * request, then either a serving thread or a blocking call to the owner. The state lives in Impl,
 * which the serving thread reaches through a pointer, so the destructor joins that thread before
 * anything it uses is released. A failure before ownership is settled leaves the outcome at
 * unavailable with its text in problem.
 */
#include "shell/single_instance.h"

#include "util/glib_error.h"
#include "util/main_thread.h"
#include "util/utf8.h"

#include <gio/gio.h>

#include <thread>

namespace pelmor::shell {

namespace {

// Flags of RequestName: no DBUS_NAME_FLAG_ALLOW_REPLACEMENT (1), no
// DBUS_NAME_FLAG_REPLACE_EXISTING (2), DBUS_NAME_FLAG_DO_NOT_QUEUE (4).
constexpr guint32 do_not_queue = 4;
// RequestName's answer when the caller now owns the name. Without queueing, a name held by another
// connection is answered with 3 instead, which takes the other_runs path in start().
constexpr guint32 primary_owner = 1;


// Parsed on first use and kept for the life of the process, so the interface description outlives
// each registration made from it. The argument types here must match the format strings in
// on_method_call and in start()'s call lambda.
GDBusNodeInfo* interface_info() {
  static GDBusNodeInfo* info = [] {
    std::string xml = "<node><interface name='" + std::string(guard_interface) + "'><method name='" +
                      std::string(guard_method) +
                      "'><arg name='argv' type='as' direction='in'/>"
                      "<arg name='cwd' type='s' direction='in'/></method><method name='" +
                      std::string(guard_token_method) +
                      "'><arg name='argv' type='as' direction='in'/>"
                      "<arg name='cwd' type='s' direction='in'/>"
                      "<arg name='activation_token' type='s' direction='in'/></method></interface></node>";
    return g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  }();
  return info;
}

}  // namespace

// The outer loop is over the names, so XDG_ACTIVATION_TOKEN wins even when DESKTOP_STARTUP_ID
// stands earlier in the environment. An empty or non-UTF-8 value is passed over and the search
// goes on: {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=a1"} gives "a1".
std::string activation_token_from(const std::vector<std::string>& environment) {
  for (std::string_view name : {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID="}) {
    for (const auto& entry : environment) {
      if (!entry.starts_with(name)) continue;
      std::string value = entry.substr(name.size());
      if (!value.empty() && is_utf8(value))
        return value;
    }
  }
  return {};
}

GuardNames guard_names(std::string_view identifier) {
  GuardNames names;
  names.bus_name = std::string(identifier) + ".SingleInstance";
  names.object_path = "/" + names.bus_name;
  // Object path elements may hold only ASCII letters, digits and underscores, while a bus name may
  // also hold hyphens. "org.example.my-app" gives the bus name "org.example.my-app.SingleInstance"
  // and the path "/org/example/my_app/SingleInstance".
  for (char& c : names.object_path) {
    if (c == '.')
      c = '/';
    else if (c == '-')
      c = '_';
  }
  return names;
}

struct SingleInstanceGuard::Impl {
  // Starts as unavailable, so start()'s early returns need only fill in problem.
  Outcome outcome = Outcome::unavailable;
  std::string problem;
  GuardNames names;
  GuardCallback callback;
  GDBusConnection* connection = nullptr;
  // The guard's thread iterates this context; the exported object's calls
  // are dispatched to it.
  GMainContext* context = nullptr;
  // Created only when the name was won; null otherwise, which the destructor checks.
  GMainLoop* loop = nullptr;
  std::thread thread;

  // GDBus has checked the arguments against the method's signature.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto& impl = *static_cast<Impl*>(self);
    std::vector<std::string> argv;
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    const gchar* token = "";
    // GDBus passes on only methods declared in the interface XML, so the other branch is the plain
    // call, and its token stays "".
    if (std::string_view(method) == guard_token_method) {
      g_variant_get(parameters, "(as&s&s)", &iter, &cwd, &token);
    } else {
      g_variant_get(parameters, "(as&s)", &iter, &cwd);
    }
    // "&s" borrows each string from the parameters, so emplace_back makes the copy that outlives
    // them.
    for (const gchar* arg = nullptr; g_variant_iter_loop(iter, "&s", &arg);) argv.emplace_back(arg);
    g_variant_iter_free(iter);
    std::string directory = cwd;
    std::string activation_token = token;
    // This consumes the invocation, which owns the parameters: cwd and token must be copied before
    // it. Replying ahead of the callback also keeps the later launch from waiting for the
    // callback's work.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (impl.callback) impl.callback(std::move(argv), std::move(directory), std::move(activation_token));
  }
};

SingleInstanceGuard::SingleInstanceGuard() : impl_(std::make_unique<Impl>()) {}

SingleInstanceGuard::~SingleInstanceGuard() {
  // The loop is stopped and the thread joined first, because the thread still uses the loop, the
  // context and the callback. A callback in progress is therefore waited for. Dropping the private
  // connection afterwards also gives up the name if it is still owned.
  if (impl_->loop != nullptr) g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->connection != nullptr) g_object_unref(impl_->connection);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  if (impl_->context != nullptr) g_main_context_unref(impl_->context);
}

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::start(std::string_view identifier,
                                                                GuardCallback callback,
                                                                const std::vector<std::string>& argv,
                                                                const std::string& cwd,
                                                                const std::string& activation_token) {
  assert_main_thread();
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
  Impl& impl = *guard->impl_;
  impl.names = guard_names(identifier);
  impl.callback = std::move(callback);

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    impl.problem = take_error_text(error);
    return guard;
  }
  // A connection of our own: the name goes with it, and nothing else in the
  // process shares or closes it.
  impl.connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (impl.connection == nullptr) {
    impl.problem = take_error_text(error);
    return guard;
  }
  // With exit-on-close set, GDBus would end the process when the bus closes the connection.
  g_dbus_connection_set_exit_on_close(impl.connection, FALSE);

  // Exported before the name is asked for, so that a caller who sees us own
  // it finds the object; its calls go to the guard's own context.
  impl.context = g_main_context_new();
  static const GDBusInterfaceVTable vtable = {&Impl::on_method_call, nullptr, nullptr, {}};
  // GDBus remembers the thread-default context at registration and dispatches the object's calls
  // there. It is pushed only around the registration, so other GLib work on the main thread keeps
  // its usual context.
  g_main_context_push_thread_default(impl.context);
  guint registration =
      g_dbus_connection_register_object(impl.connection, impl.names.object_path.c_str(),
                                        interface_info()->interfaces[0], &vtable, &impl, nullptr, &error);
  g_main_context_pop_thread_default(impl.context);
  if (registration == 0) {
    impl.problem = take_error_text(error);
    return guard;
  }

  GVariant* reply = g_dbus_connection_call_sync(
      impl.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", impl.names.bus_name.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    impl.problem = take_error_text(error);
    return guard;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);

  // Calls that arrive before the thread runs wait in the context until the loop iterates. The
  // lambda may keep a reference to impl because Impl sits on the heap and stays put when the
  // guard's unique_ptr is moved.
  if (answer == primary_owner) {
    impl.outcome = Outcome::first;
    impl.loop = g_main_loop_new(impl.context, FALSE);
    impl.thread = std::thread([&impl] {
      g_main_context_push_thread_default(impl.context);
      g_main_loop_run(impl.loop);
      g_main_context_pop_thread_default(impl.context);
    });
    return guard;
  }

  // Another agent owns the name: hand it our launch and let it show itself.
  // The call with the launcher's token first; an agent that does not know
  // it (or any other error) gets the plain call.
  impl.outcome = Outcome::other_runs;
  // The arguments are built anew on each use, since g_variant_new consumes the builder and the
  // call consumes the floating tuple. Returns true only when the owner replied without an error.
  auto call = [&](std::string_view method, bool with_token) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    // A D-Bus string must be UTF-8: an argument that is not would be refused
    // with a critical warning and reach the running agent as a placeholder.
    for (const auto& arg : argv) g_variant_builder_add(&args, "s", utf8_lossy(arg).c_str());
    GVariant* parameters = with_token ? g_variant_new("(asss)", &args, cwd.c_str(), activation_token.c_str())
                                      : g_variant_new("(ass)", &args, cwd.c_str());
    GError* failure = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        impl.connection, impl.names.bus_name.c_str(), impl.names.object_path.c_str(),
        std::string(guard_interface).c_str(), std::string(method).c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &failure);
    if (answer != nullptr) g_variant_unref(answer);
    const bool done = failure == nullptr;
    g_clear_error(&failure);
    return done;
  };
  // The outcome stays other_runs even if both calls fail, because the name is owned elsewhere
  // either way.
  if (!call(guard_token_method, true)) call(guard_method, false);
  return guard;
}

SingleInstanceGuard::Outcome SingleInstanceGuard::outcome() const { return impl_->outcome; }
const std::string& SingleInstanceGuard::problem() const { return impl_->problem; }

// Only the name is given up: the outcome stays first, and the object and its thread remain until
// the destructor. The answer's value is not examined.
void SingleInstanceGuard::release() {
  assert_main_thread();
  if (impl_->outcome != Outcome::first || impl_->connection == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", impl_->names.bus_name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace pelmor::shell
