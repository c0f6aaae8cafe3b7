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
#include <vector>

namespace pelmor {

enum class SyncPhase {
  not_set_up,  // not enrolled, or no folder shared yet
  syncing,     // something is still to move, either way
  up_to_date,
  offline,  // the server's device is not connected
  error,    // the folder stopped with an error
  paused,   // the agent paused the server's device: a metered network, or power saving
  waiting_for_keyring,  // enrolled, the token not readable yet: nothing runs
  stopped,  // the agent's Syncthing has ended; the supervision starts it again
  deletions_held,  // a mass deletion here waits for the user's answer
  folder_missing,  // the folder itself is gone (unmounted, renamed, its marker deleted)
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

inline constexpr int unknown_percent = -1;

struct SyncState {
  SyncState() = default;
  SyncState(SyncPhase phase_, int percent_, std::string error_, ServerSide server_ = {})
      : phase(phase_), percent(percent_), error(std::move(error_)), server(server_) {}

  SyncPhase phase = SyncPhase::not_set_up;
  // Syncing: how much is done, 0 to 99; unknown_percent while no figure
  // means anything yet (the folder's first scan is still counting).
  int percent = 0;
  std::string error;  // error: Syncthing's text; folder_missing: the folder's path
  // The folder has been scanned at least once. A folder never scanned is
  // never up to date: nothing in it is known. The tray does not show it.
  bool scanned = true;
  // Paused only: which of this run's pauses it is (0: one made before this
  // run, or before the board knew). The tray does not show it.
  std::uint64_t pause_started = 0;
  // Paused only: for power saving alone (a metered network is said first).
  bool pause_for_power = false;
  // Deletions held only: which of this run's holds it is, as for a pause.
  std::uint64_t hold_started = 0;
  // The server's figures, for the status screen. The tray does not show
  // them, so two states compare by what the tray shows: a change of these
  // figures alone is no change for the board's listener.
  ServerSide server;

  bool operator==(const SyncState& other) const {
    return phase == other.phase && percent == other.percent && error == other.error &&
           pause_for_power == other.pause_for_power;
  }
};

class SyncStateBoard {
 public:
  using Listener = std::function<void(const SyncState&)>;
  using ConflictListener = std::function<void(const std::vector<std::string>&)>;

  // The one listener, told of every change of what the tray shows (not of a
  // repeat, nor of the server's figures alone).
  void listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  // The one listener of the conflict copies the publisher finds.
  void listen_conflicts(ConflictListener listener) {
    std::lock_guard lock(mutex_);
    conflict_listener_ = std::move(listener);
  }

  // Makes the caller the only publisher, when `still_current` holds (checked
  // under the lock); an earlier publisher's states are ignored from now on.
  // The server's figures it published belong to a Syncthing that has gone:
  // they are no longer known until the new publisher's first state.
  std::optional<std::uint64_t> claim(const std::function<bool()>& still_current) {
    std::lock_guard lock(mutex_);
    if (!still_current()) return std::nullopt;
    if (published_) published_->server = ServerSide{};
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

  // Hands the conflict copies `files` (paths in the folder) to the conflict
  // listener when `owner` is the latest claim; false otherwise.
  bool report_conflicts(std::uint64_t owner, const std::vector<std::string>& files) {
    std::lock_guard lock(mutex_);
    if (owner != owner_) return false;
    if (conflict_listener_ && !files.empty()) conflict_listener_(files);
    return true;
  }

  // Shows `state` as the last word of `owner`, whose claim ends here: what
  // it would publish later is ignored (its Syncthing has ended). False when
  // `owner` is not the latest claim.
  bool publish_last(std::uint64_t owner, const SyncState& state) {
    std::lock_guard lock(mutex_);
    if (owner != owner_) return false;
    ++owner_;
    show(state);
    return true;
  }

  // Shows `state` and ends every publisher's claim (a new enrollment).
  void reset(const SyncState& state) {
    std::lock_guard lock(mutex_);
    ++owner_;
    show(state);
  }

  // A mass deletion held in the folder: while it holds, what is published
  // shows as deletions held (not when not set up, nor when the folder
  // itself is missing). `started`: told for the first time in this run.
  void set_deletion_hold(bool held, bool started) {
    std::lock_guard lock(mutex_);
    if (held && started) ++hold_started_;
    deletion_hold_ = held;
    if (published_) show(*published_);
  }

  bool deletion_hold() const {
    std::lock_guard lock(mutex_);
    return deletion_hold_;
  }

  // The agent's own pause of the server's device: while it holds, what is
  // published shows as paused (not when not set up or in error). `started`:
  // the agent has just made it, rather than found one it made earlier.
  // `for_power`: power saving is the one reason (the network is not metered).
  void set_agent_pause(bool paused, bool started, bool for_power = false) {
    std::lock_guard lock(mutex_);
    if (paused && started) ++pause_started_;
    agent_pause_ = paused;
    pause_for_power_ = paused && for_power;
    if (published_) show(*published_);
  }

  // The agent waits for the desktop's keyring to come or open: shown over
  // anything published. When the wait ends before anything was published
  // (no Syncthing ran meanwhile), the server's device shows as offline
  // until the publisher's first state.
  void set_waiting_for_keyring(bool waiting) {
    std::lock_guard lock(mutex_);
    if (waiting_for_keyring_ == waiting) return;
    waiting_for_keyring_ = waiting;
    if (published_) {
      show(*published_);
    } else {
      present(SyncState{waiting ? SyncPhase::waiting_for_keyring : SyncPhase::offline, 0, ""});
    }
  }

  bool waiting_for_keyring() const {
    std::lock_guard lock(mutex_);
    return waiting_for_keyring_;
  }

  bool agent_pause() const {
    std::lock_guard lock(mutex_);
    return agent_pause_;
  }

  bool agent_pause_for_power() const {
    std::lock_guard lock(mutex_);
    return pause_for_power_;
  }

  std::optional<SyncState> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  void show(const SyncState& state) {
    published_ = state;
    SyncState shown = state;
    if (deletion_hold_ && state.phase != SyncPhase::not_set_up && state.phase != SyncPhase::folder_missing) {
      shown.phase = SyncPhase::deletions_held;
      shown.percent = 0;
      shown.error.clear();
      shown.hold_started = hold_started_;
    } else if (agent_pause_ && state.phase != SyncPhase::not_set_up && state.phase != SyncPhase::error &&
               state.phase != SyncPhase::stopped && state.phase != SyncPhase::folder_missing) {
      shown.phase = SyncPhase::paused;
      shown.percent = 0;
      shown.pause_started = pause_started_;
      shown.pause_for_power = pause_for_power_;
    }
    if (waiting_for_keyring_) {
      shown.phase = SyncPhase::waiting_for_keyring;
      shown.percent = 0;
    }
    // Within one sync the share done never goes back: a scan still counting
    // grows what there is to send faster than it is sent.
    if (shown.phase == SyncPhase::syncing && current_ && current_->phase == SyncPhase::syncing &&
        current_->percent > shown.percent)
      shown.percent = current_->percent;
    present(shown);
  }

  void present(const SyncState& shown) {
    const bool changed = current_ != shown;
    current_ = shown;  // the server's figures too
    if (changed && listener_) listener_(shown);
  }

  mutable std::mutex mutex_;
  std::uint64_t owner_ = 0;
  std::optional<SyncState> published_;  // as the publisher said it
  std::optional<SyncState> current_;    // as shown
  bool agent_pause_ = false;
  bool pause_for_power_ = false;
  bool waiting_for_keyring_ = false;
  std::uint64_t pause_started_ = 0;
  bool deletion_hold_ = false;
  std::uint64_t hold_started_ = 0;
  Listener listener_;
  ConflictListener conflict_listener_;
};

}  // namespace pelmor
