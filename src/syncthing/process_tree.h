// Reading the process tree from /proc, and waiting for a process's end
// through its pidfd. What kill_tree and the stray-Syncthing clean-up stand on.
//
// Threads: any; the waits are coroutines on the runtime and hold no thread.
#pragma once

#include "util/unique_fd.h"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::syncthing {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
};

// State and parent of `pid` from /proc/PID/stat; nothing once it is gone.
std::optional<ProcStat> read_stat(pid_t pid);

// pid -> parent pid of every process visible in /proc.
std::map<pid_t, pid_t> parent_map();

// Stopped, traced, zombie, dead or gone: it can no longer fork.
bool is_held(pid_t pid);

// Whether the process behind `pidfd` has ended (never blocks).
bool has_ended(int pidfd);

// Waits until the process behind `pidfd` has ended or `deadline` passes;
// true when it has ended. It need not be our child: a pidfd turns readable
// when its process ends, whoever reaps it.
boost::asio::awaitable<bool> wait_ended(UniqueFd pidfd, std::chrono::steady_clock::time_point deadline);

// Waits (at most `limit`) until the process `pid` has ended.
boost::asio::awaitable<void> wait_pid_ended(pid_t pid, std::chrono::milliseconds limit);

// Process ids of the `syncthing` processes whose command line names `home`
// after "--home".
std::vector<pid_t> syncthing_processes_on(const std::string& home);

// The socket inodes listening on TCP `port` (IPv4 and IPv6) on an address
// that takes connections to 127.0.0.1: the loopback address itself or a
// wildcard. Read from /proc/net/tcp and tcp6 of the caller's namespace.
std::vector<unsigned long> loopback_listeners(unsigned short port);

// `roots` and every process below them.
std::vector<pid_t> process_trees(const std::vector<pid_t>& roots);

// Whether every socket in `inodes` is open in one of `pids` (read from
// /proc/PID/fd; processes of other users cannot be read and so never hold one).
bool sockets_held_by(const std::vector<unsigned long>& inodes, const std::vector<pid_t>& pids);

}  // namespace pelmor::syncthing
