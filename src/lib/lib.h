// The agent's spine: start-up, the setup hook and the window handlers.
#pragma once

#include "shell/shell.h"
#include "util/result.h"

namespace pelmor {

// Assembles the shell, the shared state and the commands, and runs the shell
// until the agent quits. Returns only when the shell could not be built or
// run, with the shell's description of the failure.
Status run();

// Runs once when the main window exists, before any page command: the tray
// and window handlers, then the resume of an enrolled device.
Status setup(shell::App& app);

}  // namespace pelmor
