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

// What the server's device has of the folder, from its latest completion
// as the local Syncthing computes it (the server's index against the
// folder's global state, less what the server has announced as downloaded).
struct ServerSide {
  bool known = false;             // read from the Syncthing that runs now
  double completion = 100;        // 0 to 100
  std::int64_t global_bytes = 0;  // the folder's size that completion was computed against
  std::int64_t need_bytes = 0;
  std::int64_t need_items = 0;    // files, directories and links it lacks
  std::int64_t need_deletes = 0;  // deletions it has not made yet
  bool pending = false;           // local changes since that completion

  bool operator==(const ServerSide&) const = default;
};

struct SyncState {
  SyncState() = default;
  SyncState(SyncPhase phase_, int percent_, std::string error_, ServerSide server_ = {})
      : phase(phase_), percent(percent_), error(std::move(error_)), server(server_) {}

  SyncPhase phase = SyncPhase::not_set_up;
  int percent = 0;    // syncing: how much is done, 0 to 99
  std::string error;  // error: Syncthing's text
  // The server's figures, for the status screen. The tray does not show
  // them, so two states compare by what the tray shows: a change of these
  // figures alone is no change for the board's listener.
  ServerSide server;

  bool operator==(const SyncState& other) const {
    return phase == other.phase && percent == other.percent && error == other.error;
  }
};

class SyncStateBoard {
 public:
  using Listener = std::function<void(const SyncState&)>;

  // The one listener, told of every change of what the tray shows (not of a
  // repeat, nor of the server's figures alone).
  void listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  // Makes the caller the only publisher, when `still_current` holds (checked
  // under the lock); an earlier publisher's states are ignored from now on.
  // The server's figures it published belong to a Syncthing that has gone:
  // they are no longer known until the new publisher's first state.
  std::optional<std::uint64_t> claim(const std::function<bool()>& still_current) {
    std::lock_guard lock(mutex_);
    if (!still_current()) return std::nullopt;
    if (current_) current_->server = ServerSide{};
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
    const bool changed = current_ != state;
    current_ = state;  // the server's figures too
    if (changed && listener_) listener_(state);
  }

  mutable std::mutex mutex_;
  std::uint64_t owner_ = 0;
  std::optional<SyncState> current_;
  Listener listener_;
};

}  // namespace pelmor
