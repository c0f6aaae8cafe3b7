// The per-user directories of the agent, after the XDG Base Directory
// specification: the configuration directory and Syncthing's home inside it.
//
// Safe to call from any thread; each call reads the environment afresh.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor {

// The user's home directory: $HOME when set and not empty, else the password
// database's entry; nothing when neither gives one.
std::optional<std::string> home_directory();

// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, not created. Fails with
// "config_dir_unavailable" when no home directory is known.
Result<std::filesystem::path> user_config_home();

// user_config_home()/"pelmor-connect" (the application id's directory, see
// settings::config_dir_name);
// created with its parents. Fails with "config_dir_unavailable" when no home
// directory is known, or with the system's message (os_error_text).
Result<std::filesystem::path> config_dir();

// config_dir()/"syncthing", created with its parents.
Result<std::filesystem::path> syncthing_home_dir();

}  // namespace pelmor
