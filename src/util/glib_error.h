// A GLib error as the text the agent says or answers with.
#pragma once

#include <string>

typedef struct _GError GError;

namespace pelmor {

// The error's message, the error freed; "unknown error" for none. A D-Bus
// error from the peer keeps its remote name in front of the message.
std::string take_error_text(GError* error);

}  // namespace pelmor
