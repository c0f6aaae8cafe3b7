/*
 * Answers questions about processes and sockets from the text files and links under /proc, and
 * waits for a process's end through a pidfd. The /proc readers keep no state and lock nothing, so
 * each answer describes a moment that may already have passed; entries that vanish during a read
 * are skipped or reported as gone. The tree walk builds on the parent map, which in turn reads one
 * stat line per process. The waits run as coroutines that suspend on the pidfd and a timer
 * together, and has_ended alone decides their result.
 */
#include "syncthing/process_tree.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pelmor::syncthing {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

// Entries such as "self" and "net" share /proc with the processes; the digits-only test also lets
// callers pass the name to std::stol.
bool is_pid_name(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The NUL-separated arguments in /proc/PID/cmdline.
std::vector<std::string> command_line(const std::filesystem::path& proc_entry) {
  std::ifstream in(proc_entry / "cmdline", std::ios::binary);
  std::vector<std::string> argv;
  // Each argument ends in a NUL, so no empty one is added after the last; an unreadable or empty
  // file gives an empty list.
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  return argv;
}

}  // namespace

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name in parentheses may itself hold blanks and ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Cutting at the last ')' keeps odd names out of the fields: from "812 (a) b) S 1 ..." there
  // remains " S 1 ...", hence state 'S' and parent 1.
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  if (!(rest >> stat.state >> stat.ppid)) return std::nullopt;
  return stat;
}

std::map<pid_t, pid_t> parent_map() {
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (!is_pid_name(name)) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // A process that ended since the listing has no stat left and is omitted.
    if (const auto stat = read_stat(pid)) parents.emplace(pid, stat->ppid);
  }
  return parents;
}

bool is_held(pid_t pid) {
  const auto stat = read_stat(pid);
  // For a stopped or traced process the answer holds only until something continues it.
  return !stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' || stat->state == 'X';
}

bool has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  // With a zero timeout poll only looks. It ignores a negative descriptor, which therefore reads
  // as still running; running_as_started checks for that first.
  return ::poll(&entry, 1, 0) == 1;
}

asio::awaitable<bool> wait_ended(UniqueFd pidfd, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  if (has_ended(pidfd.get())) co_return true;
  // The stream descriptor takes over the pidfd and closes it when the coroutine ends.
  asio::posix::stream_descriptor watch(executor, pidfd.release());
  // Readiness waits may wake early; only the pidfd's own state counts.
  while (!has_ended(watch.native_handle()) && std::chrono::steady_clock::now() < deadline) {
    // The first wait to finish cancels the other. as_tuple turns errors into values; a thrown one
    // would count as a failure, and || would go on waiting for the other side.
    asio::steady_timer limit(executor, deadline);
    co_await (
        watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
        limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // Asked once more, so that an end right at the deadline still counts.
  co_return has_ended(watch.native_handle());
}

asio::awaitable<void> wait_pid_ended(pid_t pid, std::chrono::milliseconds limit) {
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) co_return;  // already gone
  (void)co_await wait_ended(std::move(pidfd), std::chrono::steady_clock::now() + limit);
}

std::vector<pid_t> syncthing_processes_on(const std::string& home) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (!is_pid_name(name)) continue;
    const auto argv = command_line(entry.path());
    // The directory of argv[0] is ignored, but the home must be a separate argument spelled
    // exactly like `home`: "--home=/h" does not match, nor does "/h/" for "/h". This is only what
    // the process says of itself; own_syncthings also checks its file.
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != "syncthing") continue;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--home" && argv[i + 1] == home) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

std::vector<unsigned long> loopback_listeners(unsigned short port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode)) {
        continue;
      }
      if (state != "0A") continue;  // TCP_LISTEN
      const auto colon = local.find(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      const std::string address = local.substr(0, colon);
      // Addresses are in the kernel's byte order: 127.0.0.1 is 0100007F.
      const bool takes_loopback = address == "0100007F" || address == "00000000" ||
                                  address == "00000000000000000000000000000000" ||  // ::
                                  address == "0000000000000000FFFF00000100007F" ||  // ::ffff:127.0.0.1
                                  address == "0000000000000000FFFF000000000000";    // ::ffff:0.0.0.0
      if (takes_loopback) inodes.push_back(inode);
    }
  }
  return inodes;
}

std::vector<pid_t> process_trees(const std::vector<pid_t>& roots) {
  std::vector<pid_t> members(roots.begin(), roots.end());
  const auto parents = parent_map();
  // The map is ordered by pid, and a child can have a lower pid than its parent, so passes repeat
  // until one adds nothing. With root 900, child 950 and grandchild 120, the first pass meets 120
  // too early and adds 950, the second adds 120, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      const bool known = std::find(members.begin(), members.end(), pid) != members.end();
      const bool below = std::find(members.begin(), members.end(), ppid) != members.end();
      if (!known && below) {
        members.push_back(pid);
        grew = true;
      }
    }
  }
  return members;
}

// The sockets may be spread over several of the pids, and an empty `inodes` gives true, so callers
// rule that out where it matters.
bool sockets_held_by(const std::vector<unsigned long>& inodes, const std::vector<pid_t>& pids) {
  std::vector<unsigned long> open;
  for (const pid_t pid : pids) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      // A socket's link reads "socket:[12345]": the number starts after 8 characters, and stoul
      // stops at the bracket.
      open.push_back(std::stoul(target.substr(8)));
    }
  }
  for (const auto inode : inodes) {
    if (std::find(open.begin(), open.end(), inode) == open.end()) return false;
  }
  return true;
}

}  // namespace pelmor::syncthing
