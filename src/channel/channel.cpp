/*
 * Turns an inherited socket descriptor into a peer-to-peer GDBus connection and describes what is
 * spoken over it. The names and the two interface descriptions derive from one application
 * identifier, so both ends must use the same one to understand each other. A connection is made
 * either blocking or through an async start and finish pair, and both ways share the stream and
 * flag helpers. The window's settings cross as JSON text, written by one function and read back
 * strictly by its counterpart.
 */
#include "channel/channel.h"

#include "util/glib_error.h"

#include <unistd.h>

#include <nlohmann/json.hpp>


namespace pelmor::channel {

namespace {

// Dots become path separators and '-' becomes '_', since a D-Bus path element may hold only ASCII
// letters, digits and underscores. "cloud.pelmor.connect" with leaf "Core" gives
// "/cloud/pelmor/connect/Core".
std::string object_path(std::string_view identifier, std::string_view leaf) {
  std::string path = "/";
  for (char c : identifier) path += c == '.' ? '/' : (c == '-' ? '_' : c);
  return path + "/" + std::string(leaf);
}

// Builds the description from introspection XML. A parse failure ends the process, because g_error
// aborts, so the code after it can rely on a valid node.
GDBusInterfaceInfo* parse_interface(const std::string& name, const char* members) {
  const std::string xml = "<node><interface name='" + name + "'>" + members + "</interface></node>";
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (node == nullptr) g_error("channel interface %s: %s", name.c_str(), error->message);
  // Kept for the process: exported objects and calls refer to it.
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
  // The interface holds its own reference by now, so it outlives the node it was parsed from.
  g_dbus_node_info_unref(node);
  return info;
}

// The order of the arguments is the order of the values in the message tuple, so a change here
// must be matched wherever the call is packed or unpacked.
constexpr const char* core_members =
    "<method name='Hello'><arg direction='in' type='s' name='version'/>"
    "<arg direction='out' type='s' name='settings'/><arg direction='out' type='s' name='state'/><arg direction='out' type='ay' name='picture'/>"
    "<arg direction='out' type='b' name='show'/><arg direction='out' type='s' name='token'/>"
    "<arg direction='out' type='i' name='x'/><arg direction='out' type='i' name='y'/></method>"
    "<method name='KeepState'><arg direction='in' type='s' name='state'/></method>"
    "<method name='Release'><arg direction='in' type='s' name='state'/>"
    "<arg direction='in' type='ay' name='picture'/><arg direction='in' type='i' name='x'/>"
    "<arg direction='in' type='i' name='y'/><arg direction='out' type='b' name='end'/></method>"
    "<method name='CloseRequested'/>"
    "<method name='ViewClosed'/>";

// D-Bus has no null string, hence the separate 'chosen' flag beside PickFolder's uri.
constexpr const char* window_members =
    "<method name='Show'/>"
    "<method name='Hide'/>"
    "<method name='Focus'><arg direction='in' type='s' name='token'/></method>"
    "<method name='PickFolder'><arg direction='out' type='b' name='chosen'/>"
    "<arg direction='out' type='s' name='uri'/></method>";

// Owns `fd` from the call on: GLib leaves the descriptor open when it cannot wrap it, so that path
// closes it, and otherwise the socket closes it. The returned stream keeps its own reference to
// the socket.
GIOStream* stream_of(int fd, GError** error) {
  GSocket* socket = g_socket_new_from_fd(fd, error);
  if (socket == nullptr) {
    close(fd);
    return nullptr;
  }
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  g_object_unref(socket);
  return G_IO_STREAM(connection);
}

// The two ends must take opposite roles, or the handshake cannot complete.
GDBusConnectionFlags flags_for(bool server) {
  // The peer is our own child (or parent) over a socket pair nobody else
  // holds; the handshake only has to agree.
  return server ? GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                       G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS |
                                       G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING)
                : G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
}


}  // namespace

// The values fill the fields of Names by position, so their order must follow the struct. The
// dotted names keep the identifier unchanged; only the paths are rewritten.
Names names(std::string_view identifier) {
  const std::string id(identifier);
  return {object_path(identifier, "Core"), id + ".Core", object_path(identifier, "Window"), id + ".Window",
          id + ".Error.Failed"};
}

// The static is set by the first call, so later calls return that same description whatever
// identifier they pass.
GDBusInterfaceInfo* core_interface(std::string_view identifier) {
  static GDBusInterfaceInfo* info = parse_interface(names(identifier).core_interface, core_members);
  return info;
}

GDBusInterfaceInfo* window_interface(std::string_view identifier) {
  static GDBusInterfaceInfo* info = parse_interface(names(identifier).window_interface, window_members);
  return info;
}

Result<GDBusConnection*> connect(int fd, bool server) {
  GError* error = nullptr;
  GIOStream* stream = stream_of(fd, &error);
  if (stream == nullptr) return fail("channel: " + take_error_text(error));
  // A GUID is given only by the side that authenticates as server; the client passes null. GDBus
  // copies the string, and g_free accepts null.
  gchar* guid = server ? g_dbus_generate_guid() : nullptr;
  GDBusConnection* connection =
      g_dbus_connection_new_sync(stream, guid, flags_for(server), nullptr, nullptr, &error);
  g_free(guid);
  // The connection holds its own reference to the stream; on failure this drops the last one here,
  // which closes the socket.
  g_object_unref(stream);
  if (connection == nullptr) return fail("channel: " + take_error_text(error));
  return connection;
}

// `done` runs later from the caller's main context, also when the socket could not be wrapped, and
// must pass its result to connect_finish.
void connect_async(int fd, bool server, GAsyncReadyCallback done, gpointer data) {
  GError* error = nullptr;
  GIOStream* stream = stream_of(fd, &error);
  if (stream == nullptr) {
    // Reported through the same callback, as a failed connection.
    GTask* task = g_task_new(nullptr, nullptr, done, data);
    // The tag is what lets connect_finish recognise this task as its own.
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(&connect_async));
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  gchar* guid = server ? g_dbus_generate_guid() : nullptr;
  g_dbus_connection_new(stream, guid, flags_for(server), nullptr, nullptr, done, data);
  g_free(guid);
  g_object_unref(stream);
}

Result<GDBusConnection*> connect_finish(GAsyncResult* result) {
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  // GDBus answers with a task of its own: ours is told by its tag.
  if (G_IS_TASK(result) && g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(&connect_async)) {
    // This task only ever carries an error, so the connection stays null and the failure below is
    // returned.
    g_task_propagate_pointer(G_TASK(result), &error);
  } else {
    connection = g_dbus_connection_new_finish(result, &error);
  }
  if (connection == nullptr) return fail("channel: " + take_error_text(error));
  return connection;
}

// The keys must match those read_settings asks for, so a new setting has to be added in both
// places.
std::string settings_text(const WindowSettings& s) {
  return nlohmann::json{{"identifier", s.identifier},
                        {"version", s.version},
                        {"title", s.title},
                        {"width", s.width},
                        {"height", s.height},
                        {"resizable", s.resizable},
                        {"entry", s.entry},
                        {"content_security_policy", s.content_security_policy},
                        {"resource_prefix", s.resource_prefix},
                        {"default_icon", s.default_icon},
                        {"confirm_cancel_label", s.confirm_cancel_label},
                        {"confirm_accept_label", s.confirm_accept_label}}
      .dump();
}

// Each key is required, including those whose field has a default in WindowSettings; extra keys
// are ignored.
Result<WindowSettings> read_settings(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the object check
  // then rejects.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return fail("channel: the window settings are not a JSON object");
  try {
    WindowSettings s;
    s.identifier = json.at("identifier").get<std::string>();
    s.version = json.at("version").get<std::string>();
    s.title = json.at("title").get<std::string>();
    s.width = json.at("width").get<int>();
    s.height = json.at("height").get<int>();
    s.resizable = json.at("resizable").get<bool>();
    s.entry = json.at("entry").get<std::string>();
    s.content_security_policy = json.at("content_security_policy").get<std::string>();
    s.resource_prefix = json.at("resource_prefix").get<std::string>();
    s.default_icon = json.at("default_icon").get<std::string>();
    s.confirm_cancel_label = json.at("confirm_cancel_label").get<std::string>();
    s.confirm_accept_label = json.at("confirm_accept_label").get<std::string>();
    return s;
  } catch (const nlohmann::json::exception& error) {
    // Catches both a missing key from at() and a wrong type from get(), which share this base
    // class.
    return fail(std::string("channel: window settings: ") + error.what());
  }
}

// Stripping edits the error's message in place. The error is not freed here and remains the
// caller's.
std::string error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message;
}

}  // namespace pelmor::channel
