// config.json in the per-user configuration directory "pelmor-connect".
//
// Safe to call from any thread. Saves are serialised within the process and
// atomic on disk (a temporary file renamed over config.json), so a crash or a
// full disk during a save never leaves a half-written file behind.
#pragma once

#include "creds/local_config.h"
#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// The user's home directory: $HOME when set and not empty, else the password
// database's entry; nothing when neither gives one.
std::optional<std::string> home_directory();

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then "pelmor-connect";
// created with its parents. Fails with "config_dir_unavailable" when no home
// directory is known, or with the system's message (os_error_text).
Result<std::filesystem::path> config_dir();

// Never fails: any problem yields the default record.
LocalConfig load_config();

// Writes the whole record, pretty-printed, mode 0600.
Status save_config(const LocalConfig& config);

// config_dir()/"syncthing", created with its parents.
Result<std::filesystem::path> syncthing_home_dir();

// The file's exact text: two-space indent, no final line feed.
Result<std::string> config_file_text(const LocalConfig& config);

// The operating system's description of an error number:
// "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace pelmor
