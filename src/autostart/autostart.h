// Start at desktop login: the XDG autostart entry in the user's configuration
// directory. An enrolled device has one, launching the installed agent with
// its window hidden; a device that leaves has none.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::autostart {

// Starts the agent with its window hidden; the only way to do so.
inline constexpr std::string_view background_flag = "--background";

// $XDG_CONFIG_HOME/autostart/cloud.pelmor.connect.desktop (or under ~/.config).
Result<std::filesystem::path> entry_path();

// One argument of the entry's Exec key, quoted as desktop entries quote it
// (before the key file's own escaping of backslashes). Nothing for an
// argument an entry cannot carry: text that is not UTF-8, or that holds a
// control character.
std::optional<std::string> exec_argument(std::string_view argument);

// The entry's text, launching `program` with the background flag. Fails,
// naming the path, for a program the entry cannot launch: a relative path,
// one exec_argument refuses, or one holding '%' (launchers look the program
// up before they turn "%%" back into "%").
Result<std::string> entry_text(const std::filesystem::path& program);

// Writes the entry for `program`, atomically. An entry the user turned off in
// the desktop's settings (Hidden=true, or X-GNOME-Autostart-enabled=false)
// stays as it is.
Status enable(const std::filesystem::path& program);

// Removes the entry; no entry is not an error.
Status disable();

}  // namespace pelmor::autostart
