// Bringing an enrolled device back to work when the agent starts: its
// Syncthing and its heartbeat, with no action from the user.
#pragma once

#include "commands/commands.h"

namespace pelmor {

// Main thread, inside the setup hook. Never fails and reports nothing.
// Reads the token from the secret store, which may block while the desktop
// shows an unlock prompt.
void resume_enrolled_device(commands::Context& context);

}  // namespace pelmor
