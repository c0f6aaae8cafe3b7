// The GTK-free half of the page bridge: the script that gives the page its
// `invoke`, the reading of a page message into a Call, and the rule that
// decides who answers a call. The GTK half lives in shell.cpp.
#pragma once

#include "bridge/call.h"
#include "util/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmor::bridge {

// Name of the WebKit script message channel behind `invoke`.
inline constexpr std::string_view bridge_channel = "bridge";

// The user script injected at document start. It defines the global
// `invoke(cmd, args)`: a promise that resolves with the decoded JSON answer
// or rejects with the failure text as a plain string.
std::string_view bridge_script();

// The shell's own command names. The page may call none of them except the
// process-control restart; every one answers "not allowed by ACL" instead.
std::span<const std::string_view> builtin_commands();
inline constexpr std::string_view restart_command = "restart_app";

enum class Route {
  restart,   // the page's restart request
  refused,   // a built-in the page may not call
  dispatch,  // the core's dispatcher decides
};
// `process_control`: whether that component was added, which is what makes
// the restart command exist at all.
Route route_for(std::string_view name, bool process_control);

// The bridge's own answers for calls it cannot hand to a command.
std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);
// Sent when a command let go of its reply without answering, so that the
// page's promise still settles.
std::string unanswered_text(std::string_view name);

// Reads the page's message, the JSON text {"cmd": name, "args": object}.
// A missing or null "args" becomes an empty object. The Call comes back
// without its reply.
Result<Call> parse_message(std::string_view text);

}  // namespace pelmor::bridge
