#include "session/session.h"

#include "heartbeat/heartbeat.h"
#include "syncthing/event_watcher.h"
#include "syncthing/own_processes.h"
#include "syncthing/process_tree.h"
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"
#include "util/log.h"
#include "util/test_settings.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>


namespace pelmor::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The stored child's pid and a pidfd of it, when one is stored.
std::optional<std::pair<pid_t, UniqueFd>> watch_stored(const Context& context) {
  return context.state.enrollment.with([](Enrollment& enrollment) {
    std::optional<std::pair<pid_t, UniqueFd>> watch;
    const std::optional<ChildHandle>& slot = enrollment.syncthing;
    if (slot && slot->pidfd() >= 0)
      watch.emplace(slot->pid(), UniqueFd(::fcntl(slot->pidfd(), F_DUPFD_CLOEXEC, 0)));
    return watch;
  });
}

// Stores `child` as the running Syncthing when `generation` is still the
// current one; otherwise stops that Syncthing (it was started for an
// enrollment that has ended meanwhile) and returns false.
asio::awaitable<bool> store_sidecar(const Context& context, std::uint64_t generation, ChildHandle child) {
  std::optional<ChildHandle> stale;
  const bool stored = context.state.enrollment.with([&](Enrollment& enrollment) {
    if (enrollment.generation != generation) {
      stale.emplace(std::move(child));
      return false;
    }
    enrollment.syncthing.emplace(std::move(child));
    return true;
  });
  if (stale) (void)co_await syncthing::kill_tree(std::move(*stale));
  co_return stored;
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

// The event watcher of a running Syncthing and its claim on the board.
struct Watcher {
  TaskStop task;
  std::optional<std::uint64_t> owner;
};

// The event watcher of the Syncthing that has just become ready, publishing
// for enrollment `generation` while it is the current one.
Watcher start_watcher(const Context& context, std::uint64_t generation, const syncthing::OurSyncthing& ours) {
  if (!watcher_wanted()) return {};
  const auto owner =
      context.state.sync_state.claim([&] { return current_generation(context) == generation; });
  if (!owner) return {};
  const syncthing::OurFolder folder = syncthing::our_folder(context.state.config.copy());
  std::function<bool(const SyncState&)> publish = [&board = context.state.sync_state,
                                                   owner = *owner](const SyncState& state) {
    return board.publish(owner, state);
  };
  std::function<void(const std::vector<std::string>&)> conflicts =
      [&board = context.state.sync_state, owner = *owner](const std::vector<std::string>& files) {
        board.report_conflicts(owner, files);
      };
  return {context.runtime.spawn_stoppable(
              "syncthing events", syncthing::watch_events(ours, folder, std::move(publish), std::move(conflicts))),
          owner};
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);  // a stop ends the loop here
}

// Owns its copy of the context: the loop outlives the call that started it.
asio::awaitable<void> supervise(Context context, std::uint64_t generation, syncthing::OurSyncthing ours,
                                bool start_first, syncthing::RestartPolicy policy) {
  using Clock = std::chrono::steady_clock;
  bool start = start_first;
  // When the running Syncthing became ready; login waited for it before this.
  std::optional<Clock::time_point> ready_at;
  if (!start_first) ready_at = Clock::now();
  for (;;) {
    if (start) {
      if (current_generation(context) != generation) co_return;
      // A Syncthing of ours that nobody supervises (its monitor was killed
      // alone) would hold the address and the home: it goes first.
      (void)co_await syncthing::stop_own_orphan(context.runtime);
      ready_at.reset();
      const Started started = co_await start_syncthing(context, generation, ours);
      if (started.outcome == Start::stale) co_return;
      if (started.outcome == Start::not_started || started.outcome == Start::foreign) {
        // Could not even start, or another program on the address would
        // receive the key with every status poll: a fast failure, tried
        // again after the pause.
        if (started.outcome == Start::foreign)
          Log{"syncthing"}.say(started.error);
        co_await pause_for(policy.pause_after(std::nullopt));
        continue;
      }
      // One that has already ended is not waited for: it comes back below.
      if (started.outcome == Start::ready) ready_at = Clock::now();
    }
    start = true;

    auto watch = watch_stored(context);
    if (!watch || !watch->second) co_return;  // nothing to watch: stopped by the agent
    const pid_t pid = watch->first;
    // Its serving process, held now: should the monitor end alone, that
    // process lives on re-parented and is ended below.
    std::vector<syncthing::HeldProcess> below = syncthing::hold_descendants(pid);
    const Watcher watching = start_watcher(context, generation, ours);
    const StopOnExit watcher{watching.task};
    if (context.syncthing_up) context.syncthing_up(context);
    (void)co_await syncthing::wait_ended(std::move(watch->second), Clock::time_point::max());
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;

    // Ended. Stopped by the agent (taken out of the slot, or a new
    // enrollment), or on its own: then its handle goes and it comes back.
    const bool on_its_own = context.state.enrollment.with([&](Enrollment& enrollment) {
      if (enrollment.generation != generation) return false;
      if (!enrollment.syncthing || enrollment.syncthing->pid() != pid) return false;
      enrollment.syncthing.reset();
      return true;
    });
    if (!on_its_own) co_return;
    // The tray and the status screen say so until the next one is read.
    watcher.task.stop();
    if (watching.owner) context.state.sync_state.publish_last(*watching.owner, SyncState{SyncPhase::stopped, 0, {}});
    co_await syncthing::end_held(std::move(below));
    std::optional<std::chrono::milliseconds> ready_for;
    if (ready_at) ready_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *ready_at);
    co_await pause_for(policy.pause_after(ready_for));
  }
}

}  // namespace

void keep_loop(const Context& context, std::uint64_t generation, TaskStop loop) {
  // begin_new_enrollment takes the list in the step that ends the
  // enrollment, so a loop is either stopped there or never kept.
  const bool kept = context.state.enrollment.with([&](Enrollment& enrollment) {
    if (enrollment.generation != generation) return false;
    enrollment.loops.push_back(loop);
    return true;
  });
  if (!kept) loop.stop();
}

std::uint64_t begin_new_enrollment(const Context& context) {
  std::vector<TaskStop> loops;
  const std::uint64_t generation = context.state.enrollment.with([&](Enrollment& enrollment) {
    loops = std::exchange(enrollment.loops, {});
    enrollment.beat_now = {};
    return ++enrollment.generation;
  });
  for (const TaskStop& loop : loops) loop.stop();
  // The old folder's guard ends with its enrollment.
  context.state.folder_guard.take().stop();
  // No folder is shared yet; the watcher of the old Syncthing can no longer publish.
  context.state.sync_state.reset(SyncState{});
  return generation;
}

std::uint64_t current_generation(const Context& context) {
  return context.state.enrollment.with([](const Enrollment& enrollment) { return enrollment.generation; });
}

asio::awaitable<Started> start_syncthing(const Context& context, std::uint64_t generation,
                                         syncthing::OurSyncthing ours) {
  // Nothing is started for an enrollment that has already ended.
  if (current_generation(context) != generation) co_return Started{Start::stale, {}};
  auto child = co_await syncthing::spawn_sidecar(ours);
  if (!child) co_return Started{Start::not_started, child.error()};
  const pid_t child_pid = child->pid();
  if (!co_await store_sidecar(context, generation, std::move(*child))) co_return Started{Start::stale, {}};
  // Only the Syncthing just started may count as ready: another program on
  // its address must see neither the key nor the device's enrollment. One
  // that has ended fails at once.
  std::function<Status()> listener_is_ours = [child_pid] {
    return syncthing::check_started_child(child_pid);
  };
  auto ready = co_await syncthing::wait_ready(std::move(ours), std::move(listener_is_ours));
  if (ready) co_return Started{};
  if (ready.error() == syncthing::foreign_listener_text()) {
    co_await stop_stored_sidecar(context);
    co_return Started{Start::foreign, ready.error()};
  }
  co_return Started{Start::not_ready, ready.error()};
}

asio::awaitable<void> stop_stored_sidecar(const Context& context) {
  std::optional<ChildHandle> child = context.state.enrollment.with(
      [](Enrollment& enrollment) { return std::exchange(enrollment.syncthing, {}); });
  if (child) (void)co_await syncthing::kill_tree(std::move(*child));
}

void start_heartbeat(const Context& context, std::uint64_t generation, std::string agent_token) {
  if (current_generation(context) != generation) return;
  const heartbeat::BeatNow beat_now(context.runtime);
  keep_loop(context, generation,
            heartbeat::start_loop(context.runtime, context.server_url, std::move(agent_token), heartbeat_period(),
                                  heartbeat_time_limit(), beat_now));
  context.state.enrollment.with([&](Enrollment& enrollment) {
    if (enrollment.generation == generation) enrollment.beat_now = [beat_now] { beat_now.ask(); };
  });
}

void beat_now(const Context& context) {
  const std::function<void()> ask =
      context.state.enrollment.with([](const Enrollment& enrollment) { return enrollment.beat_now; });
  if (ask) ask();
}

void supervise_sidecar(const Context& context, std::uint64_t generation, syncthing::OurSyncthing ours,
                       bool start_first, syncthing::RestartPolicy policy) {
  if (current_generation(context) != generation) return;
  keep_loop(context, generation,
       context.runtime.spawn_stoppable("syncthing supervision",
                                       supervise(context, generation, std::move(ours), start_first, policy)));
}

void supervise_sidecar(const Context& context, std::uint64_t generation, syncthing::OurSyncthing ours,
                       bool start_first) {
  supervise_sidecar(context, generation, std::move(ours), start_first, sidecar_restart_policy());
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

}  // namespace pelmor::session
