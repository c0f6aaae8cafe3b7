#include "commands/background.h"

#include "commands/network_pause.h"
#include "heartbeat/heartbeat.h"
#include "syncthing/event_watcher.h"
#include "syncthing/own_processes.h"
#include "syncthing/process_tree.h"
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"
#include "util/test_settings.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <cstdio>

namespace pelmor::commands {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Registers a loop of enrollment `generation`, or stops it at once when that
// enrollment has ended. begin_new_enrollment advances the generation before
// it takes the list, so a loop is either stopped there or never kept.
void keep(Context& context, std::uint64_t generation, TaskStop loop) {
  const bool kept = context.state.background.with([&](std::vector<TaskStop>& loops) {
    if (context.state.enrollment_generation.load() != generation) return false;
    loops.push_back(loop);
    return true;
  });
  if (!kept) loop.stop();
}

// The stored child's pid and a pidfd of it, when one is stored.
std::optional<std::pair<pid_t, UniqueFd>> watch_stored(Context& context) {
  return context.state.syncthing_child.with([](std::optional<ChildHandle>& slot) {
    std::optional<std::pair<pid_t, UniqueFd>> watch;
    if (slot && slot->pidfd() >= 0)
      watch.emplace(slot->pid(), UniqueFd(::fcntl(slot->pidfd(), F_DUPFD_CLOEXEC, 0)));
    return watch;
  });
}

// Stops its task when it goes out of scope: the watcher of a Syncthing
// ends with that Syncthing's supervision round, however it ends.
struct StopOnExit {
  explicit StopOnExit(TaskStop stop) : task(std::move(stop)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { task.stop(); }
  TaskStop task;
};

// The benchmark compares the agent without it.
bool watcher_wanted() { return !test_switch("PELMOR_TEST_NO_SYNC_WATCHER"); }

// The event watcher of the Syncthing that has just become ready, publishing
// for enrollment `generation` while it is the current one.
TaskStop start_watcher(Context& context, std::uint64_t generation, const std::string& api_key) {
  if (!watcher_wanted()) return {};
  const auto owner = context.state.sync_state.claim(
      [&] { return context.state.enrollment_generation.load() == generation; });
  if (!owner) return {};
  const LocalConfig config = context.state.config.copy();
  syncthing::WatchTarget target{api_key, config.folder_id, config.server_device_id};
  std::function<bool(const SyncState&)> publish = [&board = context.state.sync_state,
                                                   owner = *owner](const SyncState& state) {
    return board.publish(owner, state);
  };
  std::function<void(const std::vector<std::string>&)> conflicts =
      [&board = context.state.sync_state, owner = *owner](const std::vector<std::string>& files) {
        board.report_conflicts(owner, files);
      };
  return context.runtime.spawn_stoppable(
      "syncthing events",
      syncthing::watch_events(context.runtime, std::move(target), std::move(publish), std::move(conflicts)));
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);  // a stop ends the loop here
}

asio::awaitable<void> supervise(Context& context, std::uint64_t generation, std::string api_key,
                                bool start_first) {
  using Clock = std::chrono::steady_clock;
  syncthing::RestartPolicy policy = sidecar_restart_policy();
  bool start = start_first;
  // When the running Syncthing became ready; login waited for it before this.
  std::optional<Clock::time_point> ready_at;
  if (!start_first) ready_at = Clock::now();
  for (;;) {
    if (start) {
      if (context.state.enrollment_generation.load() != generation) co_return;
      // A Syncthing of ours that nobody supervises (its monitor was killed
      // alone) would hold the address and the home: it goes first.
      (void)co_await syncthing::stop_own_orphan(context.runtime, api_key);
      if (context.state.enrollment_generation.load() != generation) co_return;
      ready_at.reset();
      auto child = co_await syncthing::spawn_sidecar(context.runtime, api_key);
      if (!child) {
        // Could not even start: a fast failure.
        co_await pause_for(policy.pause_after(std::nullopt));
        continue;
      }
      const pid_t child_pid = child->pid();
      if (!co_await store_sidecar(context, generation, std::move(*child))) co_return;
      // Another program on the address would receive the key with every
      // status poll: ours goes, and is tried again after the pause. One
      // that has already ended is not waited for: it comes back below.
      std::function<Status()> listener_is_ours = [child_pid] {
        return syncthing::check_started_child(child_pid);
      };
      auto ready = co_await syncthing::wait_ready(context.runtime, api_key, std::string(syncthing::rest_base),
                                                  std::move(listener_is_ours));
      if (!ready && ready.error() == syncthing::foreign_listener_text()) {
        std::fprintf(stderr, "[pelmor-connect] syncthing: %s\n", ready.error().c_str());
        co_await stop_stored_sidecar(context);
        co_await pause_for(policy.pause_after(std::nullopt));
        continue;
      }
      if (ready) ready_at = Clock::now();
    }
    start = true;

    auto watch = watch_stored(context);
    if (!watch || !watch->second) co_return;  // nothing to watch: stopped by the agent
    const pid_t pid = watch->first;
    // Its serving process, held now: should the monitor end alone, that
    // process lives on re-parented and is ended below.
    std::vector<syncthing::HeldProcess> below = syncthing::hold_descendants(pid);
    const StopOnExit watcher{start_watcher(context, generation, api_key)};
    // Its pause of the server's device follows the network (a pause left by
    // an earlier run is undone if it is no longer metered).
    apply_network_pause(context);
    (void)co_await syncthing::wait_ended(std::move(watch->second), Clock::time_point::max());
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;

    // Ended. Stopped by the agent (taken out of the slot, or a new
    // enrollment), or on its own: then its handle goes and it comes back.
    const bool on_its_own = context.state.syncthing_child.with([&](std::optional<ChildHandle>& slot) {
      if (context.state.enrollment_generation.load() != generation) return false;
      if (!slot || slot->pid() != pid) return false;
      slot.reset();
      return true;
    });
    if (!on_its_own) co_return;
    co_await syncthing::end_held(std::move(below));
    std::optional<std::chrono::milliseconds> ready_for;
    if (ready_at) ready_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *ready_at);
    co_await pause_for(policy.pause_after(ready_for));
  }
}

}  // namespace

std::uint64_t begin_new_enrollment(Context& context) {
  const std::uint64_t generation = ++context.state.enrollment_generation;
  for (const TaskStop& loop : context.state.background.take()) loop.stop();
  // No folder is shared yet; the watcher of the old Syncthing can no longer publish.
  context.state.sync_state.reset(SyncState{});
  return generation;
}

asio::awaitable<bool> store_sidecar(Context& context, std::uint64_t generation, ChildHandle child) {
  std::optional<ChildHandle> stale;
  const bool stored = context.state.syncthing_child.with([&](std::optional<ChildHandle>& slot) {
    if (context.state.enrollment_generation.load() != generation) {
      stale.emplace(std::move(child));
      return false;
    }
    slot.emplace(std::move(child));
    return true;
  });
  if (stale) (void)co_await syncthing::kill_tree(std::move(*stale));
  co_return stored;
}

asio::awaitable<void> stop_stored_sidecar(Context& context) {
  std::optional<ChildHandle> child = context.state.syncthing_child.take();
  if (child) (void)co_await syncthing::kill_tree(std::move(*child));
}

void start_heartbeat(Context& context, std::uint64_t generation, std::string agent_token) {
  if (context.state.enrollment_generation.load() != generation) return;
  keep(
      context, generation,
      heartbeat::start_loop(context.runtime, context.server_url, std::move(agent_token), heartbeat_period(),
                            heartbeat_time_limit()));
}

void supervise_sidecar(Context& context, std::uint64_t generation, std::string api_key, bool start_first) {
  if (context.state.enrollment_generation.load() != generation) return;
  keep(context, generation,
       context.runtime.spawn_stoppable("syncthing supervision",
                                       supervise(context, generation, std::move(api_key), start_first)));
}

std::chrono::milliseconds heartbeat_period() {
  return test_duration("PELMOR_TEST_HEARTBEAT_MS", heartbeat::standard_period);
}

std::chrono::milliseconds heartbeat_time_limit() {
  return test_duration("PELMOR_TEST_HEARTBEAT_LIMIT_MS", heartbeat::standard_time_limit);
}

syncthing::RestartPolicy sidecar_restart_policy() {
  syncthing::RestartPolicy policy;
  policy.first_pause = test_duration("PELMOR_TEST_RESTART_FIRST_MS", policy.first_pause);
  policy.longest_pause = test_duration("PELMOR_TEST_RESTART_LONGEST_MS", policy.longest_pause);
  policy.settle = test_duration("PELMOR_TEST_RESTART_SETTLE_MS", policy.settle);
  return policy;
}

}  // namespace pelmor::commands
