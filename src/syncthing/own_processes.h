// The agent's own Syncthing processes as /proc shows them, for what is left
// when a Syncthing's top process (its monitor) ends alone: the serving
// process below it, in a process group of its own, lives on re-parented,
// holding 127.0.0.1:8384 and the home's database, and no new Syncthing can
// start beside it. A process is the agent's by the file it runs (device and
// inode through /proc/PID/exe), never by its command line: any program may
// call itself "syncthing --home <our home>".
//
// Threads: any; these only read /proc and never block on anything else.
#pragma once

#include "syncthing/child_handle.h"
#include "util/unique_fd.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::syncthing {

// A process held by a pidfd, so that a signal reaches it and no later
// holder of its pid, even after its parent has gone.
struct HeldProcess {
  pid_t pid = 0;
  bool leads_group = false;  // its process group is its own (the serving Syncthing's is)
  UniqueFd pidfd;
};

// `pid` held, unless it is gone.
std::optional<HeldProcess> hold_process(pid_t pid);

// Every process below `root` now, each held.
std::vector<HeldProcess> hold_descendants(pid_t root);

// The file at `path` (links followed); nothing when it cannot be read.
std::optional<FileId> file_id(const std::filesystem::path& path);

// The file process `pid` runs; nothing once it is gone, or when it is
// another user's and this one may not look.
std::optional<FileId> executable_of(pid_t pid);

// The agent's Syncthing file: "syncthing" beside the agent's own executable.
std::optional<FileId> our_syncthing_file();

// Remembers, in the Syncthing `home`, the file a Syncthing was just started
// from: after an update replaced it, or from another mount of the AppImage,
// a Syncthing an earlier run left still runs that file, no longer the one
// beside the agent. The home lies under the user's configuration, out of
// reach of a program that cannot read it (and one that can could rewrite
// Syncthing's own configuration anyway).
void remember_started_file(const std::filesystem::path& home, const FileId& file);

// The files a Syncthing of the agent's runs: our_syncthing_file and the one
// remembered in `home`, those that are known.
std::vector<FileId> our_syncthing_files(const std::filesystem::path& home);

// The pid of the Syncthing behind `child` while it runs and runs the file it
// was started from; nothing once it has ended, zombie included. A process
// is reaped only after it has ended, so the pid answered here is never a
// recycled one, and a caller that asks again after using the pid learns
// whether it still named that process meanwhile. Nothing without a pidfd.
std::optional<pid_t> running_as_started(const ChildHandle& child);

// The processes running one of `files` (our_syncthing_files) whose command
// line names `home` after "--home", each held; the command line is believed
// only of a process that runs one of our files.
std::vector<HeldProcess> own_syncthings(const std::vector<FileId>& files, const std::string& home);

// Those of own_syncthings that hold a listening socket on `port` reachable
// at 127.0.0.1: an own Syncthing on the GUI address. A stranger on the
// address is never among them, whatever it calls itself.
std::vector<HeldProcess> own_listeners(const std::vector<FileId>& files, const std::string& home,
                                       unsigned short port);

}  // namespace pelmor::syncthing
