// The synchronisation state outside the window: the tray icon's image and
// title, and the desktop notifications when something needs the user.
//
// Threads: show_sync_state at setup, on the main thread; the board's
// changes are then carried to the main thread, where the tray and the
// notices are handled. NoticePolicy is a plain value, main thread only.
#pragma once

#include "shell/shell.h"
#include "state/app_state.h"
#include "voice/desktop_voice.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmor {

// The tray's look for a state.
TrayLook tray_look(const SyncState& state);

// At most one notice of each kind until its cause has cleared: the folder
// stopped with an error (until it leaves the error), the server's device
// offline for longer than a delay (until it is connected again, which is
// then told once), and the first full sync of a folder chosen after "not
// set up" was seen, and the folder gone (until it is back). A mass
// deletion held is told once when the hold is made or found at start. A pause
// the agent makes for a metered network is told once when it starts (not
// when a pause made before this run is found, nor when it ends).
class NoticePolicy {
 public:
  struct Step {
    std::optional<Notice> now;
    bool start_delay = false;  // start the connection-lost delay for offline_episode()
    bool stop_delay = false;   // the pending delay no longer matters
  };
  Step on_state(const SyncState& state);
  // The delay started for `episode` has run out.
  std::optional<Notice> on_delay_over(std::uint64_t episode);
  // The machine is about to sleep (true) or has woken (false): a connection
  // that drops across a sleep is not told lost; the delay counts from the wake.
  Step on_sleep(bool going_to_sleep);
  std::uint64_t offline_episode() const { return episode_; }

 private:
  std::optional<SyncState> last_;
  bool first_sync_armed_ = false;
  bool error_told_ = false;
  bool lost_told_ = false;
  bool asleep_ = false;
  std::uint64_t episode_ = 0;
  std::uint64_t pause_told_ = 0;
  bool missing_told_ = false;
  std::uint64_t hold_told_ = 0;
};

// The notice for conflict copies found at once (paths in the folder, as
// Syncthing names them): the original file's name for one, their count for
// several.
Notice conflict_notice(const std::vector<std::string>& conflict_files);

// From now on the tray and the notifications follow AppState's sync_state,
// and the conflict copies its publisher finds are told with an action that
// opens the synchronised folder. While files move (the state is syncing)
// the idle machine is kept from suspending; across a sleep no connection
// is told lost.
// A device that is not enrolled shows "not set up" at once; an enrolled
// one keeps the plain icon until its Syncthing's state is read.
void show_sync_state(shell::App& app, AppState& state);

// How long the server's device must stay offline before the user is told:
// two minutes; test builds read a shorter one from
// PELMOR_TEST_CONNECTION_LOST_MS.
std::chrono::milliseconds connection_lost_delay();

}  // namespace pelmor
