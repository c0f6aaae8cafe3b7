// Process control: the process's own command line and executable, and the
// start of a successor for a restart. GTK-free.
#pragma once

#include <string>
#include <vector>

namespace pelmor::shell {

// This process's argv, read from /proc/self/cmdline.
std::vector<std::string> own_arguments();

// The executable's path as it is at start (the AppImage when the agent runs
// from one). Resolved early because after an update has replaced the file,
// /proc/self/exe names the old, deleted one, and a restart must start the new
// one.
std::string own_executable();

// The current directory, or "" when it cannot be read or is not UTF-8.
std::string own_directory();

// Starts `executable` with `arguments` in a process of its own session that
// holds none of this process's descriptors and waits (at most 10 s) until
// this process has ended before it execs. Not waited for.
void start_successor(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace pelmor::shell
