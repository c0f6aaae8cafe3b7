// The environment the window process changes for WebKit and GTK (no GL in
// this process, no JavaScript JIT in the web process), and the part it
// gives back once WebKit's context exists. Main thread.
#pragma once

namespace pelmor::window {

// Call first thing in main, while the process has one thread: setenv is not
// thread-safe.
void use_lean_process_environment();
// The web context exists: its web process, started later, must not inherit
// the empty EGL vendor list (it cannot start without EGL). Only values are
// replaced or removed here, never the environment grown, so the GDBus and
// GTK threads running by then never read a freed table.
void give_back_environment();

// Automation builds only: PELMOR_WEBKIT_DEFAULTS=1 keeps WebKit's default
// context, settings and environment, so the benchmark can compare. Always
// false otherwise.
bool webkit_defaults_requested();

}  // namespace pelmor::window
