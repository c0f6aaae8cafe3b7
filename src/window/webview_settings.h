// WebKit set up for one small, long-lived window showing a local page: no
// disk cache, no GPU compositing, no media stack. bench/shell measures these
// side by side with WebKit's defaults. Main thread.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace pelmor::window {

// Sets the environment WebKit and GTK read at start-up (no GL in this
// process, no JavaScript JIT in the web process). Call first thing in main,
// while the process has one thread: setenv is not thread-safe.
void use_lean_process_environment();

// A web context of its own, with nothing kept on disk.
WebKitWebContext* new_lean_web_context();
void apply_lean_settings(WebKitSettings* settings);

// Automation builds only: PELMOR_WEBKIT_DEFAULTS=1 keeps WebKit's default
// context and settings, so the benchmark can compare. Always false otherwise.
bool webkit_defaults_requested();

}  // namespace pelmor::window
