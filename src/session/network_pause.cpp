/*
 * Turns the stored network choice, and the pause state Syncthing reports, into one step and
 * carries it out. The setters change the choice and ask for a pass; a pass reads everything
 * afresh, so a request carries no data and several can merge into one. The memory file is what
 * tells the agent's pause from the user's: it is written before the device is paused and removed
 * once the pause is undone or found gone.
 */
#include "session/network_pause.h"

#include "syncthing/rest_client.h"
#include "util/log.h"
#include "util/user_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace pelmor::session {

namespace asio = boost::asio;

namespace {

std::optional<std::filesystem::path> memory_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return pause_memory_file(*dir);
}

// Written whole and renamed into place, 0600, so a crash leaves the old
// file or the new one.
void remember_pause(const std::string& device_id) {
  const auto path = memory_path();
  if (!path) return;
  const std::string temporary = path->string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = device_id + "\n";
  // A short write counts as a failure, as does a failed close: the rename is then skipped and the
  // old file stays.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path->c_str()) != 0) {
    Log{"network pause"}.say("cannot remember the pause in " + path->string());
    ::unlink(temporary.c_str());
  }
}

void forget_pause() {
  if (const auto path = memory_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

bool syncthing_stored(const Context& context) {
  return context.state.enrollment.with(
      [](const Enrollment& enrollment) { return enrollment.syncthing.has_value(); });
}

// The choice is copied before the first wait, so a change during the pass is not seen here; its
// setter has the pass run again.
asio::awaitable<void> pass(Context context) {
  const LocalConfig config = context.state.config.copy();
  const NetworkChoice choice = context.state.network.copy();
  auto& board = context.state.sync_state;
  if (!config.enrolled || config.server_device_id.empty()) {
    board.set_agent_pause(false, false);
    co_return;
  }
  // No Syncthing to ask: its supervision asks again once one is ready.
  if (!syncthing_stored(context)) co_return;
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  auto paused = co_await syncthing::device_paused(ours, folder);
  // Not answering, or no such device yet (no folder shared): the next
  // start, readiness or share asks again.
  if (!paused) co_return;
  // An empty memory never equals the ID, and neither does the ID of an earlier server's device, so
  // such a pause counts as the user's.
  const bool pause_is_ours = remembered_pause() == config.server_device_id;
  // The tray says why: a metered network first, power saving otherwise.
  const bool for_power = !choice.metered && choice.power_saver;
  switch (network_pause_step(choice, *paused, pause_is_ours)) {
    case PauseStep::pause:
      // Remembered first: a quit in between leaves a pause that is undone.
      remember_pause(config.server_device_id);
      if (co_await syncthing::pause_device(ours, folder)) {
        board.set_agent_pause(true, true, for_power);
      } else {
        // Left in place, the memory would make a later pause by the user pass for the agent's, and
        // be resumed.
        forget_pause();
      }
      break;
    case PauseStep::keep_ours:
      board.set_agent_pause(true, false, for_power);
      break;
    case PauseStep::resume:
      // When this fails, memory and board stay as they are, so the next pass comes to the same
      // step and tries again.
      if (co_await syncthing::resume_device(ours, folder)) {
        forget_pause();
        board.set_agent_pause(false, false);
      }
      break;
    case PauseStep::forget:
      forget_pause();
      board.set_agent_pause(false, false);
      break;
    case PauseStep::none:
      board.set_agent_pause(false, false);
      break;
  }
}

asio::awaitable<void> passes(Context context) {
  for (;;) {
    co_await pass(context);
    // Reading `again` and giving up `running` are one step: a request comes either before it and
    // is served by another round, or after it and starts a new task. Three requests during one
    // pass give one more round.
    const bool again = context.state.network_pause_passes.with([](PassQueue& queue) {
      queue.running = queue.again;
      queue.again = false;
      return queue.running;
    });
    if (!again) co_return;
  }
}

}  // namespace

// Metered and not paused gives pause; the next pass finds it paused and ours, so keep_ours; once
// unmetered, resume, or forget if the device was resumed elsewhere meanwhile.
PauseStep network_pause_step(const NetworkChoice& choice, bool paused, bool ours) {
  const bool wanted = (choice.metered || choice.power_saver) && !choice.sync_anyway;
  if (wanted) {
    if (!paused) return PauseStep::pause;
    return ours ? PauseStep::keep_ours : PauseStep::none;  // the user's own pause stays the user's
  }
  if (!ours) return PauseStep::none;
  return paused ? PauseStep::resume : PauseStep::forget;
}

std::filesystem::path pause_memory_file(const std::filesystem::path& config_dir) {
  return config_dir / "network-pause";
}

std::optional<std::string> remembered_pause() {
  const auto path = memory_path();
  if (!path) return std::nullopt;
  std::ifstream file(*path);
  std::string device_id;
  if (!file || !std::getline(file, device_id) || device_id.empty()) return std::nullopt;
  return device_id;
}

// A repeated report of the same value returns early, so it does not end the user's "sync anyway".
void set_network_metered(const Context& context, bool metered) {
  const bool changed = context.state.network.with([&](NetworkChoice& choice) {
    if (choice.metered == metered) return false;
    choice.metered = metered;
    choice.sync_anyway = false;
    return true;
  });
  if (changed) apply_network_pause(context);
}

// Either direction ends "sync anyway": with a metered network and syncing chosen, power saving
// going off still makes the pause wanted again.
void set_power_saver(const Context& context, bool power_saver) {
  const bool changed = context.state.network.with([&](NetworkChoice& choice) {
    if (choice.power_saver == power_saver) return false;
    choice.power_saver = power_saver;
    choice.sync_anyway = false;
    return true;
  });
  if (changed) apply_network_pause(context);
}

void choose_sync_anyway(const Context& context) {
  context.state.network.with([](NetworkChoice& choice) { choice.sync_anyway = true; });
  apply_network_pause(context);
}

void apply_network_pause(const Context& context) {
  const bool start = context.state.network_pause_passes.with([](PassQueue& queue) {
    if (queue.running) {
      queue.again = true;
      return false;
    }
    queue.running = true;
    return true;
  });
  if (start) context.runtime.spawn("network pause", passes(context));
}

// Works on the caller's `config`, not the stored one. Both parameters are references and must
// outlive the wait. The memory goes even if the resume fails.
asio::awaitable<void> undo_network_pause(const Context& context, const LocalConfig& config) {
  context.state.sync_state.set_agent_pause(false, false);
  if (config.server_device_id.empty() || remembered_pause() != config.server_device_id) co_return;
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  (void)co_await syncthing::resume_device(ours, folder);
  forget_pause();
}

}  // namespace pelmor::session
