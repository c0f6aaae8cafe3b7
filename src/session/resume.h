// Bringing an enrolled device back to work when the agent starts: its
// Syncthing and its heartbeat, with no action from the user.
#pragma once

#include "session/session.h"

namespace pelmor::session {

// Main thread, inside the setup hook; returns at once. Never fails and
// reports nothing: a task on the runtime reads the token from the secret
// store (off the main thread and off the workers, since an unlock prompt
// may keep it waiting) and, when there is one, starts the heartbeat and
// Syncthing under supervision. A login or disconnect meanwhile makes it
// stop what it started.
void resume_enrolled_device(const Context& context);

}  // namespace pelmor::session
