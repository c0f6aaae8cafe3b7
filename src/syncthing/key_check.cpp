#include "syncthing/key_check.h"

#include "syncthing/process_tree.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace pelmor::syncthing {

namespace {

std::mutex holder_mutex;
std::shared_ptr<const std::function<std::optional<pid_t>()>> holder;  // under holder_mutex

// An address as sixteen bytes, IPv4 as its IPv6-mapped form, and a port.
struct End {
  std::array<unsigned char, 16> address{};
  unsigned port = 0;
  bool operator==(const End&) const = default;
};

constexpr std::array<unsigned char, 12> v4_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<End> end_of(const std::string& text, int port) {
  End end;
  end.port = static_cast<unsigned>(port);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::copy(v4_prefix.begin(), v4_prefix.end(), end.address.begin());
    std::memcpy(end.address.data() + 12, &v4, 4);
    return end;
  }
  if (::inet_pton(AF_INET6, text.c_str(), end.address.data()) == 1) return end;
  return std::nullopt;
}

bool is_v4(const End& end) { return std::equal(v4_prefix.begin(), v4_prefix.end(), end.address.begin()); }

bool is_wildcard(const End& end) {
  const auto first = is_v4(end) ? end.address.begin() + 12 : end.address.begin();
  return std::all_of(first, end.address.end(), [](unsigned char b) { return b == 0; });
}

// "0100007F:20C0": the kernel prints each 32-bit word of the address as a
// number in the host's byte order, so copying the number back into memory
// gives the address's own bytes.
std::optional<End> parse_end(const char* text, std::size_t length, bool v6) {
  const std::size_t words = v6 ? 4 : 1;
  if (length != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
  End end;
  unsigned char* out = end.address.data();
  if (!v6) {
    std::copy(v4_prefix.begin(), v4_prefix.end(), end.address.begin());
    out += 12;
  }
  for (std::size_t i = 0; i < words; ++i) {
    char word[9] = {};
    std::memcpy(word, text + i * 8, 8);
    char* stop = nullptr;
    const auto value = static_cast<std::uint32_t>(std::strtoul(word, &stop, 16));
    if (stop != word + 8) return std::nullopt;
    std::memcpy(out + i * 4, &value, 4);
  }
  char port[5] = {};
  std::memcpy(port, text + words * 8 + 1, 4);
  end.port = static_cast<unsigned>(std::strtoul(port, nullptr, 16));
  return end;
}

struct Row {
  End local;
  End remote;
  bool listening = false;
  unsigned long inode = 0;
};

// Calls `each` with every row of /proc/net/tcp and tcp6.
template <class F>
void for_each_row(F each) {
  for (const auto& [table, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(table, "re"), &std::fclose);
    if (!in) continue;
    char line[512];
    if (!std::fgets(line, sizeof line, in.get())) continue;  // the heading
    while (std::fgets(line, sizeof line, in.get())) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
      char local[64], remote[64], state[8];
      unsigned long inode = 0;
      if (std::sscanf(line, "%*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
        continue;
      const auto local_end = parse_end(local, std::strlen(local), v6);
      const auto remote_end = parse_end(remote, std::strlen(remote), v6);
      if (!local_end || !remote_end) continue;
      each(Row{*local_end, *remote_end, std::strcmp(state, "0A") == 0, inode});
    }
  }
}

bool children_listed() {
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  return listed;
}

// The children of every thread of `pid`.
void add_children(pid_t pid, std::vector<pid_t>& into) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::unique_ptr<FILE, int (*)(FILE*)> in(
        std::fopen((tasks + "/" + entry->d_name + "/children").c_str(), "re"), &std::fclose);
    if (!in) continue;
    long child = 0;
    while (std::fscanf(in.get(), "%ld", &child) == 1) into.push_back(static_cast<pid_t>(child));
  }
}

// Whether every one of `inodes` is open in one of `pids`.
bool all_open_in(const std::vector<unsigned long>& inodes, const std::vector<pid_t>& pids) {
  std::vector<std::string> wanted;
  for (const auto inode : inodes) wanted.push_back("socket:[" + std::to_string(inode) + "]");
  std::vector<bool> found(wanted.size(), false);
  std::size_t left = wanted.size();
  char target[64];
  for (const pid_t pid : pids) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), &::closedir);
    if (!dir) continue;  // gone, or another user's
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_name[0] == '.') continue;
      const auto length = ::readlinkat(::dirfd(dir.get()), entry->d_name, target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
      const std::string_view link(target, static_cast<std::size_t>(length));
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!found[i] && link == wanted[i]) {
          found[i] = true;
          if (--left == 0) return true;
        }
      }
    }
  }
  return left == 0;
}

}  // namespace

void set_supervised_syncthing(std::function<std::optional<pid_t>()> supervised) {
  auto shared = std::make_shared<const std::function<std::optional<pid_t>()>>(std::move(supervised));
  std::lock_guard lock(holder_mutex);
  holder = std::move(shared);
}

std::vector<pid_t> supervised_syncthing() {
  std::shared_ptr<const std::function<std::optional<pid_t>()>> current;
  {
    std::lock_guard lock(holder_mutex);
    current = holder;
  }
  if (!current || !*current) return {};
  if (const auto pid = (*current)(); pid && *pid > 0) return {*pid};
  return {};
}

std::vector<unsigned long> peer_sockets(const http::Connection& connection) {
  const auto peer = end_of(connection.peer_address, connection.peer_port);
  const auto local = end_of(connection.local_address, connection.local_port);
  if (!peer || !local) return {};
  std::vector<unsigned long> accepted;
  bool waiting = false;  // accepted by the kernel, not yet by the program
  std::vector<unsigned long> listeners;
  for_each_row([&](const Row& row) {
    if (row.listening) {
      const bool takes_peer = row.local == *peer || (row.local.port == peer->port && is_wildcard(row.local) &&
                                                     (is_v4(row.local) == is_v4(*peer) || !is_v4(row.local)));
      if (takes_peer) listeners.push_back(row.inode);
    } else if (row.local == *peer && row.remote == *local) {
      if (row.inode != 0)
        accepted.push_back(row.inode);
      else
        waiting = true;
    }
  });
  if (!accepted.empty()) return accepted;
  if (waiting) return listeners;
  return {};
}

std::vector<pid_t> tree_below(const std::vector<pid_t>& roots) {
  if (!children_listed()) return process_trees(roots);
  std::vector<pid_t> members(roots.begin(), roots.end());
  for (std::size_t next = 0; next < members.size(); ++next) {
    std::vector<pid_t> children;
    add_children(members[next], children);
    for (const pid_t child : children) {
      if (std::find(members.begin(), members.end(), child) == members.end()) members.push_back(child);
    }
  }
  return members;
}

bool accepted_by(const http::Connection& connection, const std::vector<pid_t>& roots) {
  if (roots.empty()) return false;
  const auto sockets = peer_sockets(connection);
  if (sockets.empty()) return false;
  return all_open_in(sockets, tree_below(roots));
}

std::function<bool(const http::Connection&)> key_check(KeyHolders holders) {
  return [holders = std::move(holders)](const http::Connection& connection) {
    return holders && accepted_by(connection, holders());
  };
}

}  // namespace pelmor::syncthing
