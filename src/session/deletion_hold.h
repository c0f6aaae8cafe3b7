// The hold of a mass deletion in the synchronised folder, and the folder
// said missing rather than up to date.
//
// The folder guard (one per running Syncthing, and again after a folder is
// chosen) watches the folder itself (folder_watch::FolderWatch). When files
// leave it as folder_watch::DeletionRule says a mass deletion does, the
// folder is made receive-only in Syncthing within milliseconds, before
// Syncthing's own watcher (about 10 s) has them scanned: Syncthing then
// records the deletions as local changes and never sends them. The hold is
// remembered first in "deletion-hold" in the configuration directory (the
// folder's ID, 0600, written whole), so it outlives a restart of the agent
// and of Syncthing until the user answers. It is independent of the pauses
// of the server's device: a resume of the device does not release it.
//
// The user answers on the status screen:
//  - confirm_deletions ("Supprimer aussi sur le serveur"): the folder goes
//    back to send-receive, whose scan sends the held deletions.
//  - restore_deletions ("Restaurer les fichiers"): files added or changed
//    meanwhile are put aside, Syncthing reverts the folder (what was
//    deleted comes back from the server, each block checked against the
//    server's hashes), the agent waits until nothing is missing, the
//    folder goes back to send-receive and what was put aside comes back.
//
// A folder that has gone (its path, or its marker) is not a deletion:
// Syncthing stops the folder with an error and sends nothing; the guard
// asks it to look at once, then looks every few seconds, asking again when
// the folder is back. It never creates the folder nor its marker.
//
// Threads: any; the guard and the answers run on the runtime.
#pragma once

#include "session/session.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pelmor::session {

// (Re)starts the folder guard for the folder of the current configuration;
// with no folder shared, there is nothing to guard.
void guard_folder(const Context& context);
// Stops it (a new enrollment).
void stop_folder_guard(const Context& context);

// The user's answers. Fail with "not_held" when no deletion is held, or
// with Syncthing's or the system's text.
boost::asio::awaitable<Status> confirm_deletions(const Context& context);
boost::asio::awaitable<Status> restore_deletions(const Context& context);

// A disconnect: the folder leaves Syncthing, and its hold with it.
void drop_deletion_hold(const Context& context);

// The files held now (deletions Syncthing recorded and did not send); null
// when no deletion is held or Syncthing does not answer.
boost::asio::awaitable<std::optional<std::int64_t>> held_deletions(const Context& context);

// The file that remembers the hold, in `config_dir`, and the folder ID it names.
std::filesystem::path hold_memory_file(const std::filesystem::path& config_dir);
std::optional<std::string> remembered_hold();

}  // namespace pelmor::session
