// Following the Secret Service while the agent waits for its token: the
// service's name gaining an owner on the session bus, and the collections'
// changes (their "Locked" property, the service's CollectionChanged). No
// polling: each is a bus signal.
//
// Threads: made and dropped on any thread. The signals are dispatched on
// the main context that was the thread default where the watch was made
// (the global default, which the agent's main loop runs, when none was
// pushed); `on_change` runs there and must only hand the news on.
#pragma once

#include <functional>
#include <memory>

namespace pelmor {

enum class StoreChange {
  appeared,  // the Secret Service's name has a new owner
  changed,   // a collection changed: one may have been unlocked
};

class SecretStoreWatch {
 public:
  // Nothing without a session bus (nothing to follow then).
  static std::unique_ptr<SecretStoreWatch> make(std::function<void(StoreChange)> on_change);
  ~SecretStoreWatch();
  SecretStoreWatch(const SecretStoreWatch&) = delete;
  SecretStoreWatch& operator=(const SecretStoreWatch&) = delete;

 private:
  SecretStoreWatch() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor
