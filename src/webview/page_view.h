// The page in its WebKit view, in the window process once its window shows
// (page_host/page_host.h): WebKit's context (ephemeral, the page served
// from the GResources under its own scheme), the view under the window's
// cover, the page's bridge to the agent, its confirmation dialog, and the
// page's release behind a hidden window (page_release.h).
//
// Threads: main thread only.
#pragma once

#include "page_host/page_host.h"

namespace pelmor::webview {

// Takes the page over from `host`, which lives as long as the process.
Status attach_page_view(page_host::PageHost& host);

}  // namespace pelmor::webview
