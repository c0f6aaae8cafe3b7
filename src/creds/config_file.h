// config.json in the per-user configuration directory "pelmor-connect".
//
// Safe to call from any thread. Saves are serialised within the process and
// atomic on disk (a temporary file renamed over config.json), so a crash or a
// full disk during a save never leaves a half-written file behind.
#pragma once

#include "creds/local_config.h"
#include "util/result.h"
#include "util/user_dirs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Never fails: any problem yields the default record.
LocalConfig load_config();

// Writes the whole record, pretty-printed, mode 0600.
Status save_config(const LocalConfig& config);

// The reading behind load_config: every key exactly once, each of its
// exact type, nothing but white space after the object; unknown keys are
// skipped. Nothing when the text is not such a record.
std::optional<LocalConfig> parse_config_text(std::string_view text);

// The file's exact text: two-space indent, no final line feed.
Result<std::string> config_file_text(const LocalConfig& config);

}  // namespace pelmor
