/*
 * Starts the agent's Syncthing process, checks who listens on its GUI address, and ends it or
 * earlier runs of it by signals. A start first readies the home with the API key, then launches
 * the executable. Processes are held by pidfd, so a signal cannot reach a later process that got
 * the same number. kill_tree freezes a whole tree before killing it; the stops for unsupervised
 * processes share stop_by_signal, which asks with SIGTERM and leaves the rest to end_held. Both of
 * those stops then wait for the GUI address, since a new Syncthing needs it.
 */
#include "syncthing/sidecar.h"

#include "syncthing/home_config.h"
#include "syncthing/process_tree.h"
#include "util/child_process.h"
#include "util/os_error.h"
#include "util/unique_fd.h"
#include "util/user_dirs.h"
#include "util/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <fcntl.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace pelmor::syncthing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

namespace {

// Whether something accepts a TCP connection on the GUI address now.
asio::awaitable<bool> gui_address_taken(Runtime& runtime) {
  asio::ip::tcp::socket socket(runtime.executor());
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(std::string(gui_host)), gui_port);
  // Any connection error, a refusal included, counts as not taken; a connection that succeeds is
  // closed unused when the socket goes out of scope.
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// SIGTERM to each of `held` (Syncthing ends cleanly on it, its database
// closed), then SIGKILL to each still running after `grace`, with the
// process group it leads; waits until they are gone. No request: a process
// nobody supervises is never sent the key.
asio::awaitable<void> stop_by_signal(std::vector<HeldProcess> held, std::chrono::milliseconds grace) {
  // All get SIGTERM before the first wait and share one deadline, so three processes with a grace
  // of 10 s take at most about 10 s here, not 30.
  for (const auto& process : held) ::pidfd_send_signal(process.pidfd.get(), SIGTERM, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& process : held) {
    // wait_ended consumes the descriptor it is given, and end_held still needs the original, so
    // the wait works on a duplicate.
    UniqueFd watch(::fcntl(process.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    if (watch) (void)co_await wait_ended(std::move(watch), deadline);
  }
  co_await end_held(std::move(held));
}

}  // namespace

std::string new_api_key() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();  // no secure generator: nothing safe to do
  });
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key(32, '\0');
  // randombytes_uniform draws from 0 to 61 without the bias a plain remainder would give the first
  // letters.
  for (auto& c : key) c = alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))];
  return key;
}

std::vector<std::string> sidecar_arguments(const std::filesystem::path& home) {
  return {"serve",
          "--home",
          utf8_lossy(home.native()),
          "--gui-address",
          std::string(gui_address),
          "--no-browser",
          "--no-restart",
          "--no-upgrade"};
}

asio::awaitable<Result<ChildHandle>> spawn_sidecar(OurSyncthing syncthing,
                                                   std::filesystem::path executable_dir) {
  auto home = syncthing_home_dir();
  if (!home) co_return fail(home.error());
  const auto executable = executable_dir / "syncthing";
  if (auto prepared = co_await prepare_home(syncthing.runtime, executable, *home, syncthing.api_key);
      !prepared) {
    co_return fail(prepared.error());
  }
  auto child = spawn_process(syncthing.runtime, executable, sidecar_arguments(*home));
  // A failed start records nothing, nor does a handle that carries no executable.
  if (child && child->executable()) remember_started_file(*home, *child->executable());
  co_return child;
}

asio::awaitable<Result<ChildHandle>> spawn_sidecar(OurSyncthing syncthing) {
  std::error_code ec;
  // Only the directory part of the link is used, so the " (deleted)" that Linux appends once the
  // running file was replaced does no harm.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) co_return fail(os_error_text(ec.value()));
  co_return co_await spawn_sidecar(std::move(syncthing), self.parent_path());
}

asio::awaitable<Status> kill_tree(ChildHandle child) {
  auto executor = co_await asio::this_coro::executor;
  struct Member {
    UniqueFd pidfd;
  };
  std::map<pid_t, Member> tree;

  // The handle's own pidfd is duplicated when it has one; only without it is the process looked up
  // by number, which is where ESRCH can come from.
  UniqueFd root(child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0)
                                   : ::pidfd_open(child.pid(), 0));
  if (root.get() < 0) {
    if (errno == ESRCH) co_return Status{};  // already ended and reaped
    co_return fail(os_error_text(errno));
  }
  auto stop = [](int pidfd) { return ::pidfd_send_signal(pidfd, SIGSTOP, nullptr, 0); };
  if (stop(root.get()) != 0) {
    // Gone and reaped: its pid may already name another process, whose
    // children must not be mistaken for ours.
    if (errno == ESRCH) co_return Status{};
    co_return fail(os_error_text(errno));
  }
  tree.emplace(child.pid(), Member{std::move(root)});

  // Freeze from the top down until a scan finds no new member and every
  // member has really stopped (a process stopped in the middle of a fork
  // shows its new child only once the fork is done).
  asio::steady_timer tick(executor);
  // With 5 ms between rounds this gives up freezing after roughly 2 s at the least, and the
  // members found so far are killed all the same.
  for (int round = 0; round < 400; ++round) {
    bool grew = false;
    for (const auto& [pid, ppid] : parent_map()) {
      // A grandchild listed before its parent is passed over at first: with 100 in the tree, 200
      // under 300 and 300 under 100, a scan meeting 200 first adds only 300. That sets grew, so
      // another round runs and finds 200.
      if (tree.contains(pid) || !tree.contains(ppid)) continue;
      UniqueFd fd(::pidfd_open(pid, 0));
      if (fd.get() < 0) continue;  // gone meanwhile
      // The parent is read again only after the pidfd is open. Read earlier, it would not show
      // that the descriptor refers to the process the scan saw.
      const auto now = read_stat(pid);
      if (!now || now->ppid != ppid) continue;  // the pid went to someone else
      stop(fd.get());
      tree.emplace(pid, Member{std::move(fd)});
      grew = true;
    }
    bool all_held = true;
    for (const auto& [pid, member] : tree) all_held = all_held && is_held(pid);
    if (!grew && all_held) break;
    tick.expires_after(5ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::optional<std::string> failure;
  for (auto& [pid, member] : tree) {
    // SIGKILL also ends stopped processes, so no SIGCONT is needed. ESRCH means the member is
    // already gone; after any other error the loop goes on to the rest and the first error is
    // reported.
    if (::pidfd_send_signal(member.pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH && !failure) {
      failure = os_error_text(errno);
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto& [pid, member] : tree) {
    if (!co_await wait_ended(std::move(member.pidfd), deadline) && !failure) {
      failure = "process " + std::to_string(pid) + " survived the kill";
    }
  }
  if (failure) co_return fail(*failure);
  co_return Status{};
}

asio::awaitable<bool> wait_gui_address_free(Runtime& runtime, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(runtime.executor());
  while (co_await gui_address_taken(runtime)) {
    // The limit is tested only after an attempt found the address taken, so even a limit of zero
    // makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<void> stop_syncthing_on_home(Runtime& runtime) {
  // Without a home directory nothing is signalled, but the wait for the address still takes place.
  if (const auto home = syncthing_home_dir()) {
    co_await stop_by_signal(own_syncthings(our_syncthing_files(*home), utf8_lossy(home->native())), 10s);
  }
  (void)co_await wait_gui_address_free(runtime, 10s);
}

asio::awaitable<void> end_held(std::vector<HeldProcess> held) {
  for (const auto& process : held) {
    if (has_ended(process.pidfd.get())) continue;
    // While the leader lives its group id cannot name another group.
    if (process.leads_group) ::kill(-process.pid, SIGKILL);
    ::pidfd_send_signal(process.pidfd.get(), SIGKILL, nullptr, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto& process : held) (void)co_await wait_ended(std::move(process.pidfd), deadline);
}

asio::awaitable<bool> stop_own_orphan(Runtime& runtime, std::chrono::milliseconds grace) {
  const auto home = syncthing_home_dir();
  if (!home) co_return false;
  // Only own processes listening on the GUI port are taken here, whereas stop_syncthing_on_home
  // takes those on the home whether they listen or not.
  auto orphans = own_listeners(our_syncthing_files(*home), utf8_lossy(home->native()), gui_port);
  if (orphans.empty()) co_return false;
  co_await stop_by_signal(std::move(orphans), grace);
  (void)co_await wait_gui_address_free(runtime, 10s);
  // True reports that an orphan was found, even if the address was still taken when the wait ran
  // out.
  co_return true;
}

std::string foreign_listener_text() { return std::string(gui_address) + " is in use by another program"; }

Status check_gui_listener(pid_t child) {
  const auto listeners = loopback_listeners(gui_port);
  // The child's whole tree is searched, because the serving process that holds the socket is a
  // child of the monitor.
  if (listeners.empty() || sockets_held_by(listeners, process_trees({child}))) return {};
  return fail(foreign_listener_text());
}

Status check_started_child(pid_t child) {
  const auto stat = read_stat(child);
  // An ended child that is not yet reaped still has a stat entry, in state Z, so a missing entry
  // alone would not reveal every ended child.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return fail("syncthing_not_ready");
  return check_gui_listener(child);
}

}  // namespace pelmor::syncthing
