// Conflict copies: when Syncthing keeps both sides of a concurrent edit, it
// leaves the losing side beside the original as
// "<name>.sync-conflict-<YYYYMMDD>-<HHMMSS>-<7 characters of a device ID>.<ext>"
// (no ".<ext>" for a name without one). The watcher learns of them from the
// LocalIndexUpdated events it follows: Syncthing lists there every file its
// scanner or puller has just recorded, a conflict copy made here or
// received from the server included.
//
// Threads: pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace pelmor::syncthing {

// Whether the last component of `path` is named as a conflict copy.
bool is_conflict_copy(std::string_view path);

// The path of the file a conflict copy was kept for: `path` without its
// ".sync-conflict-..." part; `path` itself when it is no conflict copy.
std::string original_of_conflict(std::string_view path);

// The conflict copies a LocalIndexUpdated event of `folder_id` names (its
// "filenames"), in order; none for any other event or folder.
std::vector<std::string> conflict_copies_in(const nlohmann::json& event, std::string_view folder_id);

}  // namespace pelmor::syncthing
