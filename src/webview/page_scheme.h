// The page's own origin: the page files compiled in as GResources, served to
// the web view under a custom URI scheme with the content security policy as
// a response header. Main thread.
#pragma once

#include "page_host/page_host.h"

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace pelmor::webview {

inline constexpr std::string_view page_scheme = "pelmor";
inline constexpr std::string_view page_host = "localhost";

// "pelmor://localhost/<entry>".
std::string page_uri(std::string_view entry);
bool is_page_uri(std::string_view uri);

// The GResource path that answers `uri`, or nothing for a URI outside the
// page's origin or a path that tries to climb out of the page's files.
// "/icons/..." are the compiled-in icons; every other path is under page/.
std::optional<std::string> resource_for(std::string_view uri, std::string_view resource_prefix);
// The Content-Type header for a served file, by its extension.
std::string content_type_for(std::string_view path);

// Registers the scheme on `web_context` as secure and CORS-enabled (the
// page's ES modules load in CORS mode). `host` must outlive the web view.
Status serve_page_files(WebKitWebContext* web_context, const page_host::PageHost& host);

}  // namespace pelmor::webview
