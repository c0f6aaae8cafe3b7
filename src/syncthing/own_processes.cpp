#include "syncthing/own_processes.h"

#include "syncthing/process_tree.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>

namespace pelmor::syncthing {

std::optional<HeldProcess> hold_process(pid_t pid) {
  UniqueFd fd(::pidfd_open(pid, 0));
  if (!fd) return std::nullopt;
  const pid_t group = ::getpgid(pid);
  // Still running after the read: the group read was its own, not that of a
  // later holder of the pid.
  if (has_ended(fd.get())) return std::nullopt;
  return HeldProcess{pid, group == pid && group != ::getpgrp(), std::move(fd)};
}

std::vector<HeldProcess> hold_descendants(pid_t root) {
  std::vector<HeldProcess> held;
  for (const pid_t pid : process_trees({root})) {
    if (pid == root) continue;
    if (auto process = hold_process(pid)) held.push_back(std::move(*process));
  }
  return held;
}

std::vector<pid_t> own_listeners(const std::string& home, unsigned short port) {
  const auto listeners = loopback_listeners(port);
  std::vector<pid_t> holders;
  if (listeners.empty()) return holders;
  for (const pid_t pid : syncthing_processes_on(home)) {
    const bool holds = std::any_of(listeners.begin(), listeners.end(), [pid](unsigned long inode) {
      return sockets_held_by({inode}, {pid});
    });
    if (holds) holders.push_back(pid);
  }
  return holders;
}

}  // namespace pelmor::syncthing
