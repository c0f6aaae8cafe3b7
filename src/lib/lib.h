// The agent's spine: start-up, the setup hook and the window handlers.
#pragma once

#include "shell/shell.h"
#include "util/result.h"

namespace pelmor {

// Assembles the shell, the shared state and the commands, and runs the shell
// until the agent quits; `background` (the autostart's launch) keeps the
// window hidden until asked for. Returns only when the shell could not be
// built or run, with the shell's description of the failure.
Status run(bool background);

// The shell's context from the compiled-in settings: window, page, policy,
// icons and the texts of the page's confirmation dialog.
shell::Context app_context();

// The first part of the setup hook: the agent's tray icon with its menu and
// the main window's close handler. Main thread.
Status set_up_tray_and_window(shell::App& app);

}  // namespace pelmor
