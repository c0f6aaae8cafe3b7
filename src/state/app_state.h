// AppState: the one shared state of the agent. Created before the shell runs
// and alive until the process ends. Each field carries its own lock; every
// user takes it only to copy a value out or swap one in, never across a
// network call, a file write, a child process or a dialog.
#pragma once

#include "creds/local_config.h"
#include "runtime/runtime.h"
#include "syncthing/child_handle.h"
#include "syncthing/sync_state.h"
#include "update/available_update.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelmor {

// A value bundled with the lock that guards it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T copy() const
    requires std::copy_constructible<T>
  {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default-constructed one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Runs `change` on the value under the lock, for a check and a swap that
  // must not be split. `change` must not wait for anything.
  template <class F>
  auto with(F change) {
    std::lock_guard lock(mutex_);
    return change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The current enrollment's life, under one lock: a start that finds its
// generation ended stops what it started instead of storing it, and a new
// enrollment takes the old loops out in the same step that ends it.
struct Enrollment {
  // Advanced by login and disconnect.
  std::uint64_t generation = 0;
  // The stop switches of the enrollment's background loops (heartbeat,
  // Syncthing supervision).
  std::vector<TaskStop> loops;
  // The running Syncthing; the key goes to no other process.
  std::optional<ChildHandle> syncthing;
  // Asks the enrollment's heartbeat loop for a beat now (after a sleep).
  std::function<void()> beat_now;
};

// What the agent's pause of the server's device follows: a metered
// network, power saving, and the user's choice to sync all the same.
struct NetworkChoice {
  bool metered = false;
  bool power_saver = false;
  bool sync_anyway = false;  // until either of the two changes again
};

// A pass asked while one runs is run once after it, however many asked.
struct PassQueue {
  bool running = false;
  bool again = false;
};

struct AppState {
  explicit AppState(LocalConfig initial) : config(std::move(initial)) {}

  Guarded<LocalConfig> config;
  Guarded<std::optional<AvailableUpdate>> pending_update;
  // Written by session/ only; others read it through with().
  Guarded<Enrollment> enrollment;
  // What the tray shows; published by the event watcher of the running
  // Syncthing, reset to "not set up" by each new enrollment.
  SyncStateBoard sync_state;
  // Whether the network is metered or the desktop saves power, and whether
  // the user chose to sync all the same; decides the agent's pause of the
  // server's device.
  Guarded<NetworkChoice> network;
  // The passes that apply that choice to Syncthing run one at a time.
  Guarded<PassQueue> network_pause_passes;
  // The watch of the synchronised folder that holds a mass deletion
  // (session/deletion_hold.h); one at a time.
  Guarded<TaskStop> folder_guard;
};

}  // namespace pelmor
