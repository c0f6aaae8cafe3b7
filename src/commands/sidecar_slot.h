// The `syncthing_child` slot of AppState: its lock is held only to take the
// handle out; the kill happens outside it.
#pragma once

#include "commands/commands.h"

#include <boost/asio/awaitable.hpp>

namespace pelmor::commands {

// Takes the stored handle out, if any, and kills that Syncthing with every
// process it started, waiting until they have ended. A failure to kill is
// ignored.
boost::asio::awaitable<void> stop_stored_sidecar(Context& context);

}  // namespace pelmor::commands
