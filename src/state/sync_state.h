// The synchronisation state as the tray shows it, and the board through
// which the Syncthing event watcher of the current enrollment publishes it.
//
// Threads: any. The listener runs under the board's lock, so it must only
// hand the state on (post it to the main thread), never wait.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelmor {

enum class SyncPhase {
  not_set_up,  // not enrolled, or no folder shared yet
  syncing,     // something is still to move, either way
  up_to_date,
  offline,  // the server's device is not connected
  error,    // the folder stopped with an error
};

struct SyncState {
  SyncPhase phase = SyncPhase::not_set_up;
  int percent = 0;    // syncing: how much is done, 0 to 99
  std::string error;  // error: Syncthing's text

  bool operator==(const SyncState&) const = default;
};

class SyncStateBoard {
 public:
  using Listener = std::function<void(const SyncState&)>;

  // The one listener, told of every change (not of a repeat).
  void listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  // Makes the caller the only publisher, when `still_current` holds (checked
  // under the lock); an earlier publisher's states are ignored from now on.
  std::optional<std::uint64_t> claim(const std::function<bool()>& still_current) {
    std::lock_guard lock(mutex_);
    if (!still_current()) return std::nullopt;
    return ++owner_;
  }

  // Shows `state` when `owner` is the latest claim; false otherwise.
  bool publish(std::uint64_t owner, const SyncState& state) {
    std::lock_guard lock(mutex_);
    if (owner != owner_) return false;
    show(state);
    return true;
  }

  // Shows `state` and ends every publisher's claim (a new enrollment).
  void reset(const SyncState& state) {
    std::lock_guard lock(mutex_);
    ++owner_;
    show(state);
  }

  std::optional<SyncState> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  void show(const SyncState& state) {
    if (current_ == state) return;
    current_ = state;
    if (listener_) listener_(state);
  }

  mutable std::mutex mutex_;
  std::uint64_t owner_ = 0;
  std::optional<SyncState> current_;
  Listener listener_;
};

}  // namespace pelmor
