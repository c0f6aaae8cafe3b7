// A private session bus with a Secret Service on it, for tests that touch the
// desktop's secret store. Wraps secret_service.py (same folder):
//
//   pelmor::testing::SecretServiceBus bus;           // gnome-keyring
//   bus.use_as_session_bus();                        // until `bus` dies
//   ... code under test ...
//   EXPECT_EQ(bus.items().size(), 1u);
//
// Link the CMake target pelmor_test_secret_service. The script's process
// (and with it the bus and the service) ends when this object is destroyed,
// and also when the test process dies, since its standard input closes.
#pragma once

#include "support/scoped_env.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::testing {

// One item of the store, read directly over the bus.
struct SecretItem {
  std::string path;
  std::string collection;
  std::string label;
  std::map<std::string, std::string> attributes;
  bool locked = false;
  std::optional<std::string> secret;  // nothing while locked
};

class SecretServiceBus {
 public:
  enum class Service { gnome_keyring, none };

  // Starts the bus and gnome-keyring (or no service at all). Throws
  // std::runtime_error when the bus or the service does not come up.
  explicit SecretServiceBus(Service service = Service::gnome_keyring);
  // Starts the bus and runs `command` on it as the Secret Service; it must
  // claim "org.freedesktop.secrets".
  explicit SecretServiceBus(const std::vector<std::string>& command);
  ~SecretServiceBus();
  SecretServiceBus(const SecretServiceBus&) = delete;
  SecretServiceBus& operator=(const SecretServiceBus&) = delete;

  const std::string& address() const { return address_; }

  // Points DBUS_SESSION_BUS_ADDRESS at this bus (and unsets DISPLAY) until
  // this object is destroyed.
  void use_as_session_bus();

  // Every item of every collection.
  std::vector<SecretItem> items() const;

  // Creates an item in the collection that the alias "default" names,
  // without replacing anything; returns its path.
  std::string create_item(const std::string& label, const std::map<std::string, std::string>& attributes,
                          const std::string& secret) const;

 private:
  void start(const std::vector<std::string>& arguments);
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string address_;
  ScopedEnv env_;
};

}  // namespace pelmor::testing
