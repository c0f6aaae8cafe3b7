#include "syncthing/key_check.h"

#include "syncthing/process_tree.h"
#include "util/unique_fd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// --- The kernel's socket diagnostics (netlink): one socket looked up by its
// four ends, or the listeners dumped, without walking every connection of
// the host as a read of /proc/net/tcp does (milliseconds on a busy host).

enum class Answer { found, none, unavailable };

// Sends `request` and calls `each` with every socket answered.
template <class F>
Answer diagnose(const inet_diag_req_v2& request, bool dump, F each) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return Answer::unavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto* to = reinterpret_cast<sockaddr*>(&kernel);
  if (::sendto(fd.get(), &message, sizeof message, 0, to, sizeof kernel) < 0) return Answer::unavailable;
  // The kernel answers while it takes the request: nothing here waits.
  alignas(nlmsghdr) char buffer[32768];
  bool any = false;
  for (;;) {
    const ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (received <= 0) return Answer::unavailable;
    int length = static_cast<int>(received);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return any ? Answer::found : Answer::none;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return error->error == -ENOENT ? Answer::none : Answer::unavailable;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        any = true;
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      }
    }
    if (!dump) return any ? Answer::found : Answer::none;
  }
}

inet_diag_req_v2 tcp_request(int family) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

void put_address(__be32 (&into)[4], const End& end, int family) {
  std::memcpy(into, family == AF_INET ? end.address.data() + 12 : end.address.data(),
              family == AF_INET ? 4 : 16);
}

End end_of_diag(const __be32 (&address)[4], __be16 port, int family) {
  End end;
  end.port = ntohs(port);
  if (family == AF_INET) {
    std::copy(v4_prefix.begin(), v4_prefix.end(), end.address.begin());
    std::memcpy(end.address.data() + 12, address, 4);
  } else {
    std::memcpy(end.address.data(), address, 16);
  }
  return end;
}

bool takes(const End& listener, const End& peer) {
  return listener == peer || (listener.port == peer.port && is_wildcard(listener) &&
                              (is_v4(listener) == is_v4(peer) || !is_v4(listener)));
}

// The peer end through socket diagnostics; nothing when they cannot be had.
std::optional<std::vector<unsigned long>> diagnosed_peer_sockets(const End& peer, const End& local) {
  std::optional<inet_diag_msg> connection;
  // An IPv4 connection is an IPv4 socket, or an IPv6 one of a dual-stack
  // listener. Looked up by its ends, an absent connection answers the
  // listener that would take it: that is no connection.
  for (const int family : is_v4(peer) ? std::vector<int>{AF_INET, AF_INET6} : std::vector<int>{AF_INET6}) {
    auto request = tcp_request(family);
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(static_cast<std::uint16_t>(peer.port));
    request.id.idiag_dport = htons(static_cast<std::uint16_t>(local.port));
    put_address(request.id.idiag_src, peer, family);
    put_address(request.id.idiag_dst, local, family);
    const auto answer = diagnose(request, false, [&](const inet_diag_msg& found) {
      if (found.idiag_state != TCP_LISTEN) connection = found;
    });
    if (answer == Answer::unavailable) return std::nullopt;
    if (connection) break;
  }
  if (!connection) return std::vector<unsigned long>{};
  if (connection->idiag_inode != 0) return std::vector<unsigned long>{connection->idiag_inode};

  // Not accepted yet: it waits on a listener, any of those that take it.
  std::vector<unsigned long> listeners;
  for (const int family : {AF_INET, AF_INET6}) {
    auto request = tcp_request(family);
    request.idiag_states = 1U << TCP_LISTEN;
    const auto answer = diagnose(request, true, [&](const inet_diag_msg& found) {
      if (takes(end_of_diag(found.id.idiag_src, found.id.idiag_sport, family), peer))
        listeners.push_back(found.idiag_inode);
    });
    if (answer == Answer::unavailable) return std::nullopt;
  }
  return listeners;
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

// The pids among `pids` in which every one of `inodes` is open; nothing
// when one of them is open in none.
std::optional<std::vector<pid_t>> holding_all(const std::vector<unsigned long>& inodes,
                                              const std::vector<pid_t>& pids) {
  std::vector<std::string> wanted;
  for (const auto inode : inodes) wanted.push_back("socket:[" + std::to_string(inode) + "]");
  std::vector<bool> found(wanted.size(), false);
  std::vector<pid_t> holders;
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
          if (holders.empty() || holders.back() != pid) holders.push_back(pid);
          if (--left == 0) return holders;
        }
      }
    }
  }
  if (left == 0) return holders;
  return std::nullopt;
}

// `roots` and the processes below them, each held by a pidfd taken when it
// was found (a child's checked to still have its parent then), so that a
// process that ends while its descriptors are read, and whose pid could go
// to another, is seen to have ended.
std::vector<std::pair<pid_t, UniqueFd>> held_tree(const std::vector<pid_t>& roots) {
  std::vector<std::pair<pid_t, UniqueFd>> members;
  for (const pid_t root : roots) members.emplace_back(root, UniqueFd(::pidfd_open(root, 0)));
  const std::vector<pid_t> all = tree_below(roots);
  for (const pid_t pid : all) {
    if (std::find(roots.begin(), roots.end(), pid) != roots.end()) continue;
    UniqueFd fd(::pidfd_open(pid, 0));
    const auto stat = read_stat(pid);
    if (!fd || !stat) continue;
    const bool below = std::any_of(members.begin(), members.end(),
                                   [&](const auto& member) { return member.first == stat->ppid; });
    if (below) members.emplace_back(pid, std::move(fd));
  }
  return members;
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
  if (auto diagnosed = diagnosed_peer_sockets(*peer, *local)) return std::move(*diagnosed);

  // No socket diagnostics (a kernel without them): the tables in /proc.
  std::vector<unsigned long> accepted;
  bool waiting = false;  // accepted by the kernel, not yet by the program
  std::vector<unsigned long> listeners;
  for_each_row([&](const Row& row) {
    if (row.listening) {
      if (takes(row.local, *peer)) listeners.push_back(row.inode);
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
  const auto members = held_tree(roots);
  std::vector<pid_t> pids;
  for (const auto& member : members) pids.push_back(member.first);
  const auto holders = holding_all(sockets, pids);
  if (!holders) return false;
  // Each holder still running after the read: the descriptors read were its own.
  return std::all_of(holders->begin(), holders->end(), [&](pid_t pid) {
    const auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == pid; });
    return member != members.end() && member->second && !has_ended(member->second.get());
  });
}

std::function<bool(const http::Connection&)> key_check(KeyHolders holders) {
  return [holders = std::move(holders)](const http::Connection& connection) {
    if (!holders) return false;
    // Named again after the check: a holder names a process only until it
    // ends, before its pid can go to another, so the same answer means the
    // roots checked were the holder's own throughout.
    const auto roots = holders();
    return accepted_by(connection, roots) && holders() == roots;
  };
}

}  // namespace pelmor::syncthing
