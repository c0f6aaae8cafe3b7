// Starting and stopping the one Syncthing the agent runs, around the
// `syncthing_child` slot of AppState. The slot's lock is held only to swap
// a handle in or out; killing and waiting happen outside it.
#pragma once

#include "commands/commands.h"

#include <boost/asio/awaitable.hpp>

namespace pelmor::commands {

// Takes the stored handle out, if any, and kills that Syncthing with every
// process it started; true when there was one. A failure to kill is ignored.
boost::asio::awaitable<bool> stop_stored_sidecar(Context& context);

// Waits (asynchronously, at most `limit`) until nothing accepts connections
// on Syncthing's GUI address, so that a new Syncthing can take it.
boost::asio::awaitable<bool> wait_gui_address_free(Runtime& runtime, std::chrono::milliseconds limit);

// Ends every Syncthing process that runs on the agent's own Syncthing home
// (one an earlier run of the agent left behind after a failed login, say):
// it would hold the GUI address and the home's database, and no new
// Syncthing could start beside it. Waits until they have ended and the GUI
// address is free.
boost::asio::awaitable<void> stop_strays_on_home(Runtime& runtime);

// Asks a Syncthing left running by an earlier run of the agent, which
// answers with `api_key`, to shut down, and waits until it has ended and its
// address is free.
// Does nothing when no Syncthing answers, or one answers that does not
// accept the key (it is not ours to stop).
boost::asio::awaitable<void> shut_down_leftover_sidecar(Runtime& runtime, const std::string& api_key);

}  // namespace pelmor::commands
