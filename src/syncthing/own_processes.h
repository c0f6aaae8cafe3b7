// The agent's own Syncthing processes as /proc shows them, for what is left
// when a Syncthing's top process (its monitor) ends alone: the serving
// process below it, in a process group of its own, lives on re-parented,
// holding 127.0.0.1:8384 and the home's database, and no new Syncthing can
// start beside it.
//
// Threads: any; these only read /proc and never block on anything else.
#pragma once

#include "util/unique_fd.h"

#include <sys/types.h>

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

// The Syncthing processes on `home` (by their command line's "--home") that
// hold a listening socket on `port` reachable at 127.0.0.1: an own Syncthing
// on the GUI address. A stranger on the address is never among them.
std::vector<pid_t> own_listeners(const std::string& home, unsigned short port);

}  // namespace pelmor::syncthing
