// Who may receive the API key, and the check that keeps it from anyone else.
//
// Syncthing's address is a loopback port that any program may take once our
// Syncthing has gone, and the agent keeps asking it for news. So every
// request carrying the key checks, once its connection is made and before
// any byte of it is written (http::Request::before_send), that the socket on
// the other end is open in a process of the key holder's process tree: the
// Syncthing the agent supervises, a monitor and its serving process. A
// failed check ends the request unsent, with the usual "error sending
// request for url (...)".
//
// The other end is asked of the kernel's socket diagnostics (netlink, in
// the agent's network namespace): the socket whose ends are the peer's and
// ours, looked up directly; /proc/net/tcp and tcp6 only where the kernel
// has no such diagnostics, since reading them walks every connection of
// the host. A connection the peer has not accepted yet has no socket of its
// own: it waits on the peer's listener, and then every listener that could
// hand it out must be held by the tree instead.
//
// Threads: any; the checks read /proc and never wait.
#pragma once

#include "http/client.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

namespace pelmor::syncthing {

// The roots of the process trees that may receive the key.
using KeyHolders = std::function<std::vector<pid_t>()>;

// Names the Syncthing the agent supervises: `supervised` answers the pid of
// the stored child while it runs the file it was started from and has not
// ended (own_processes.h, running_as_started), or nothing. The agent calls
// this once at start. While no one is named, nobody holds the key, and
// every request carrying it is refused.
void set_supervised_syncthing(std::function<std::optional<pid_t>()> supervised);

// The supervised Syncthing as KeyHolders: its pid, or no root at all.
std::vector<pid_t> supervised_syncthing();

// The socket inodes the connection's peer end may belong to: the accepted
// socket, or while none is accepted yet, every listener that takes
// connections to the peer's address and port. Empty when the peer end is
// not on this host's loopback or addresses (nothing local holds it).
std::vector<unsigned long> peer_sockets(const http::Connection& connection);

// `roots` and every process below them, read from each thread's children
// (/proc/PID/task/TID/children), or from every process's parent where the
// kernel does not list children.
std::vector<pid_t> tree_below(const std::vector<pid_t>& roots);

// Whether the connection's peer end is open in a process of the trees of
// `roots` (false with no root), that process still running once its
// descriptors were read.
bool accepted_by(const http::Connection& connection, const std::vector<pid_t>& roots);

// The before_send of a request carrying the key: accepted_by the roots that
// `holders` names at the time the connection is checked, and names again
// once it is checked (so none of them ended meanwhile).
std::function<bool(const http::Connection&)> key_check(KeyHolders holders = supervised_syncthing);

}  // namespace pelmor::syncthing
