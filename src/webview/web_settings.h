// WebKit set up for one small, long-lived window showing a local page: no
// disk cache, no GPU compositing, no media stack. bench/shell measures these
// side by side with WebKit's defaults. Main thread.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace pelmor::webview {

// A web context of its own, with nothing kept on disk.
WebKitWebContext* new_lean_web_context();
void apply_lean_settings(WebKitSettings* settings);

}  // namespace pelmor::webview
