// The agent's pause of the server's device while the network is metered or
// the desktop saves power.
//
// While the network is metered or the desktop saves power, and the user has
// not chosen to sync all the same, the server's device is paused in our Syncthing (Syncthing
// keeps running and keeps its index, so nothing is rescanned afterwards);
// otherwise a pause the agent made is undone. The user's choice
// ("sync_anyway") lasts until either changes again. Which pause is
// the agent's is remembered in the file "network-pause" of the
// configuration directory (the paused device's ID), so that a pause left at
// quit is undone at the next start once neither reason holds.
// A pause the agent did not make is never undone, nor taken for its own.
//
// The board (AppState::sync_state) shows the agent's pause while it holds.
//
// Threads: any. The passes run on the runtime, one at a time; a pass asked
// while one runs runs once more after it.
#pragma once

#include "session/session.h"

#include "creds/local_config.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::session {

// The network monitor's answer; a change ends the user's "sync anyway".
void set_network_metered(const Context& context, bool metered);

// Power saving on or off; a change ends the user's "sync anyway" too.
void set_power_saver(const Context& context, bool power_saver);

// The user syncs all the same, until the network or power saving changes.
void choose_sync_anyway(const Context& context);

// Applies the network choice to the running Syncthing: after it has
// become ready, after a folder was shared, after each change of the choice.
void apply_network_pause(const Context& context);

// Resumes the server's device if the agent paused it (a disconnect): the
// device then leaves, and with it the pause.
boost::asio::awaitable<void> undo_network_pause(const Context& context, const LocalConfig& config);

// What one pass decides, from the network choice, whether the device is
// paused now, and whether that pause is the agent's.
enum class PauseStep {
  none,       // as it should be
  pause,      // pause it, and remember the pause as the agent's
  resume,     // resume it, and forget the pause
  forget,     // someone else resumed it: forget the pause
  keep_ours,  // the agent's pause holds: show it
};
PauseStep network_pause_step(const NetworkChoice& choice, bool paused, bool ours);

// The file that remembers the agent's pause, in `config_dir`.
std::filesystem::path pause_memory_file(const std::filesystem::path& config_dir);
// The device the agent paused, from that file; nothing without one.
std::optional<std::string> remembered_pause();

}  // namespace pelmor::session
