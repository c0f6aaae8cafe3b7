// The life of an enrollment: its generation, its heartbeat loop and the
// supervision of its Syncthing. Login starts it once the device is
// enrolled, the start-up task of an enrolled device (resume.h) starts it
// too; a disconnect or a new login stops it (begin_new_enrollment), quitting
// ends it with the process.
//
// Threads: any. The loops run on the runtime.
#pragma once

#include "runtime/runtime.h"
#include "state/app_state.h"
#include "syncthing/our_syncthing.h"
#include "syncthing/restart_policy.h"
#include "voice/desktop_voice.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace pelmor::session {

// What the enrollment's work needs; a small value that each loop copies.
struct Context {
  Runtime& runtime;
  AppState& state;
  // Notifications and the tray's look, owned by the shell.
  DesktopVoice& voice;
  std::string server_url;  // the cloud server's base URL
  // Told each time the supervised Syncthing is up (the network pause
  // follows it); nothing when empty.
  void (*syncthing_up)(const Context& context) = nullptr;
};

// Advances the enrollment generation and stops every loop of the previous
// enrollment at once (a pending sleep or request is cancelled). Returns the
// new generation.
std::uint64_t begin_new_enrollment(const Context& context);

// Keeps `loop` among enrollment `generation`'s loops, stopped with them;
// stops it at once when that enrollment has already ended.
void keep_loop(const Context& context, std::uint64_t generation, TaskStop loop);

// The generation of the enrollment that is current now.
std::uint64_t current_generation(const Context& context);

// How start_syncthing ended.
enum class Start {
  ready,        // stored and answering on its address
  not_ready,    // stored, but not answering (error: why); it may still come up
  not_started,  // could not be started (error: why); nothing stored
  foreign,      // another program holds its address: stopped again
  stale,        // enrollment `generation` ended meanwhile: stopped again
};
struct Started {
  Start outcome = Start::ready;
  std::string error;
};

// Starts `ours` with its key, stores it as the running one while
// `generation` is the current enrollment, and waits until it is ready.
// Only the Syncthing just started counts as ready: the key goes to no
// other listener on its address.
boost::asio::awaitable<Started> start_syncthing(const Context& context, std::uint64_t generation,
                                                syncthing::OurSyncthing ours);

// Takes the stored Syncthing out, if any, and kills it with every process
// it started, waiting until they have ended. A failure to kill is ignored.
boost::asio::awaitable<void> stop_stored_sidecar(const Context& context);

// The heartbeat loop of enrollment `generation`, unless it has ended.
void start_heartbeat(const Context& context, std::uint64_t generation, std::string agent_token);

// A beat of the current enrollment's loop now, if one runs (the machine
// has woken: the server hears of the device at once).
void beat_now(const Context& context);

// Watches the stored Syncthing of enrollment `generation`. When it ends
// without the agent having stopped it, ends what it left running (the
// serving process outlives a monitor killed alone) and starts it again as
// `ours` after the pause of `policy`: 1 s after a normal run, doubling
// up to 5 minutes over fast failures in a row. Before each start, an own
// Syncthing that nobody supervises is stopped (syncthing::stop_own_orphan).
// With `start_first`, starts it first.
void supervise_sidecar(const Context& context, std::uint64_t generation, syncthing::OurSyncthing ours,
                       bool start_first, syncthing::RestartPolicy policy);
void supervise_sidecar(const Context& context, std::uint64_t generation, syncthing::OurSyncthing ours,
                       bool start_first);

// The agent starts at the next desktop login while the device is enrolled:
// login and the start-up task of an enrolled device write the autostart
// entry, disconnect removes it. A failure is said on standard error; the
// enrollment goes on without it.
void start_at_login();
void stop_starting_at_login();

// The period of the heartbeat loops; test builds read a shorter one from
// PELMOR_TEST_HEARTBEAT_MS.
std::chrono::milliseconds heartbeat_period();

// How long one heartbeat may take (shorter than the period); test builds
// read a shorter one from PELMOR_TEST_HEARTBEAT_LIMIT_MS.
std::chrono::milliseconds heartbeat_time_limit();

// When the supervision starts an ended Syncthing again; test builds read
// its durations from PELMOR_TEST_RESTART_FIRST_MS, _LONGEST_MS and
// _SETTLE_MS.
syncthing::RestartPolicy sidecar_restart_policy();

}  // namespace pelmor::session
