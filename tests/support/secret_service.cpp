/*
 * Runs a Python helper as a child process that provides a private D-Bus session bus, and talks to
 * the Secret Service on that bus through GDBus. Both constructors build an argument list for
 * start(), which forks the helper, reads the bus address from the line it prints and keeps the
 * write end of its stdin; stop() closes that end and reaps the child. items() and create_item()
 * each open their own connection and session, and the session path goes along with the secrets
 * they read or write.
 */
#include "support/secret_service.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace pelmor::testing {
namespace {

constexpr const char* secrets = "org.freedesktop.secrets";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A private connection to one bus, closed when it goes out of scope.
class Connection {
 public:
  // Opens its own connection instead of using g_bus_get_sync, which hands out one shared per
  // process. The message bus flag makes GDBus send the Hello that a bus daemon requires before
  // other calls. A failure throws here, so the destructor never meets a null connection_.
  explicit Connection(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw_error(error);
  }
  ~Connection() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Blocks until the reply arrives and returns it as an owned tuple. Callers pass a newly built,
  // floating parameters value, which the GDBus call takes over, so they must not unref it. A reply
  // of another type than reply_type counts as an error and throws, which lets callers unpack
  // without checking.
  VariantPtr call(const std::string& path, const char* interface, const char* method, GVariant* parameters,
                  const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, secrets, path.c_str(), interface, method, parameters,
                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) throw_error(error);
    return VariantPtr(reply);
  }

  VariantPtr property(const std::string& path, const char* interface, const char* name) {
    auto reply =
        call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
    // The reply is "(v)": child 0 is the variant box, and g_variant_get_variant opens it to the
    // bare value. Each step returns a new reference that needs its own owner.
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    return VariantPtr(g_variant_get_variant(boxed.get()));
  }

  std::string open_session() {
    auto reply = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                      g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    const char* session = nullptr;
    // The null skips the variant, and "&o" borrows the path from reply; returning a std::string
    // copies it before reply is released.
    g_variant_get(reply.get(), "(v&o)", nullptr, &session);
    return session;
  }

 private:
  [[noreturn]] static void throw_error(GError* error) {
    std::string message = error ? error->message : "unknown D-Bus error";
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }

  GDBusConnection* connection_ = nullptr;
};

// The array must hold object paths. "&o" lends pointers into it, so nothing is freed here and the
// copies outlive the array.
std::vector<std::string> paths_of(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

std::string script_path() { return std::string(PELMOR_TEST_SUPPORT_DIR) + "/secret_service.py"; }

}  // namespace

SecretServiceBus::SecretServiceBus(Service service) {
  std::vector<std::string> arguments;
  if (service == Service::none) arguments.push_back("--no-keyring");
  start(arguments);
}

SecretServiceBus::SecretServiceBus(const std::vector<std::string>& command) {
  // The command's words follow a leading "--": {"python3", "svc.py"} is passed on as -- python3
  // svc.py.
  std::vector<std::string> arguments{"--"};
  arguments.insert(arguments.end(), command.begin(), command.end());
  start(arguments);
}

void SecretServiceBus::start(const std::vector<std::string>& arguments) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the original descriptors out of the script. If it inherited the write end
  // of its own stdin, it would never see end of file when stop() closes the parent's copy.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  std::vector<std::string> argv_text{PELMOR_SYSTEM_PYTHON, script_path()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // The pointers refer into argv_text, which must stay unchanged until execv. The array is built
  // before the fork because the child of a threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, the read loop below would not get end of file from a
  // script that exits without printing a line.
  close(from_child[1]);
  stdin_fd_ = to_child[1];

  // The script prints one line once the service answers, or exits.
  std::string line;
  char c = 0;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  close(from_child[0]);
  const std::string prefix = "DBUS_SESSION_BUS_ADDRESS=";
  // An early exit leaves line empty and ends up here too. The constructor is about to throw, so
  // the destructor will not run and the child must be stopped now.
  if (line.rfind(prefix, 0) != 0) {
    stop();
    throw std::runtime_error("secret_service.py did not start a bus");
  }
  address_ = line.substr(prefix.size());
}

SecretServiceBus::~SecretServiceBus() { stop(); }

// Can be called repeatedly: the descriptor and pid_ are reset to -1, and a call without a child
// returns early.
void SecretServiceBus::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  // Closing its input makes the script stop the service and the bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // With WNOHANG, 0 means the child still runs. Past the deadline it is killed, and the blocking
  // waitpid then reaps it so that no zombie stays.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void SecretServiceBus::use_as_session_bus() {
  env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  env_.unset("DISPLAY");
}

std::vector<SecretItem> SecretServiceBus::items() const {
  Connection bus(address_);
  const std::string session = bus.open_session();
  std::vector<SecretItem> found;
  auto collections =
      bus.property("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections");
  for (const auto& collection : paths_of(collections.get())) {
    auto items = bus.property(collection, "org.freedesktop.Secret.Collection", "Items");
    for (const auto& path : paths_of(items.get())) {
      SecretItem item;
      item.path = path;
      item.collection = collection;
      auto label = bus.property(path, "org.freedesktop.Secret.Item", "Label");
      item.label = g_variant_get_string(label.get(), nullptr);
      auto attributes = bus.property(path, "org.freedesktop.Secret.Item", "Attributes");
      GVariantIter iter;
      g_variant_iter_init(&iter, attributes.get());
      const char* key = nullptr;
      const char* value = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) item.attributes[key] = value;
      auto locked = bus.property(path, "org.freedesktop.Secret.Item", "Locked");
      item.locked = g_variant_get_boolean(locked.get());
      // A locked item keeps an empty optional, which differs from an unlocked item whose secret is
      // the empty string.
      if (!item.locked) {
        auto reply = bus.call(path, "org.freedesktop.Secret.Item", "GetSecret",
                              g_variant_new("(o)", session.c_str()), "((oayays))");
        VariantPtr secret(g_variant_get_child_value(reply.get(), 0));
        // The secret struct is (session, parameters, value, content type), so index 2 is the
        // value.
        VariantPtr bytes(g_variant_get_child_value(secret.get(), 2));
        gsize size = 0;
        auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
        // An empty array may give a null pointer, hence the fallback. The explicit size keeps NUL
        // bytes inside the secret.
        item.secret = std::string(data ? data : "", size);
      }
      found.push_back(std::move(item));
    }
  }
  return found;
}

std::string SecretServiceBus::create_item(const std::string& label,
                                          const std::map<std::string, std::string>& attributes,
                                          const std::string& secret) const {
  Connection bus(address_);
  const std::string session = bus.open_session();
  auto alias = bus.call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                        g_variant_new("(s)", "default"), "(o)");
  const char* collection = nullptr;
  // collection points into alias, which has to stay alive until CreateItem has been called.
  g_variant_get(alias.get(), "(&o)", &collection);

  GVariantBuilder attribute_builder;
  g_variant_builder_init(&attribute_builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [key, value] : attributes)
    g_variant_builder_add(&attribute_builder, "{ss}", key.c_str(), value.c_str());
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        g_variant_builder_end(&attribute_builder));
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1);
  GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  // "a{sv}" consumes the properties builder, while each "@ay" takes over a ready-made array: first
  // the empty parameters, then the secret's bytes.
  auto reply = bus.call(collection, "org.freedesktop.Secret.Collection", "CreateItem",
                        g_variant_new("(a{sv}(o@ay@ays)b)", &properties, session.c_str(), no_parameters,
                                      value, "text/plain", FALSE),
                        "(oo)");
  const char* item = nullptr;
  g_variant_get(reply.get(), "(&o&o)", &item, nullptr);
  return item;
}

}  // namespace pelmor::testing
