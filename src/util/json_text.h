// Strict reading of JSON text that comes from outside (a file, a server, a
// child, the page). nlohmann's reader takes a NUL byte for the end of the
// text and skips a leading UTF-8 byte-order mark; neither is JSON, so a text
// holding one is refused here before the reader can overlook what follows.
//
// Threads: pure functions, safe anywhere.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace pelmor {

// False when the text holds a NUL byte (JSON allows none, not even inside a
// string, where it must be escaped) or starts with a byte-order mark.
bool whole_json_text(std::string_view text);

// The one JSON value of `text`, or a discarded value (is_discarded()) when
// the text is not exactly one JSON value between optional white space.
nlohmann::json parse_json_text(std::string_view text, nlohmann::json::parser_callback_t callback = nullptr);

}  // namespace pelmor
