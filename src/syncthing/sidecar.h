// The Syncthing sidecar process: starting it, draining and reaping it, and
// stopping it with everything it started. Its REST interface is rest_client.h.
//
// Lifecycle: spawn_sidecar returns a ChildHandle that the caller stores in
// AppState::enrollment. Each started process also gets a drain task on
// the runtime (launcher.h) that drains and reaps it and triggers nothing
// else: a Syncthing that ends by itself is not restarted and its handle
// stays where it is. Releasing a handle does not stop the process; kill_tree does.
//
// Threads: every function may be called from any thread; none blocks.
#pragma once

#include "runtime/runtime.h"
#include "syncthing/child_handle.h"
#include "syncthing/interface.h"
#include "syncthing/launcher.h"
#include "syncthing/our_syncthing.h"
#include "syncthing/own_processes.h"
#include "util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::syncthing {

// 32 characters drawn uniformly from A-Z, a-z and 0-9 by libsodium's
// operating-system-seeded generator.
std::string new_api_key();

// "serve", "--home", <home as UTF-8, invalid sequences replaced by U+FFFD>,
// "--gui-address", "127.0.0.1:8384", "--no-browser", "--no-restart",
// "--no-upgrade". The API key is not among them: it goes into the home's
// config.xml (home_config.h), out of other users' sight.
std::vector<std::string> sidecar_arguments(const std::filesystem::path& home);

// Starts the file "syncthing" beside the agent's own executable on
// syncthing_home_dir(), with the API key of `syncthing` written into the
// home's config.xml first (the home is generated when new), and remembers
// that file in the home (remember_started_file). Does not wait
// for it to be ready. Fails with the home directory's error text, the
// configuration's, or the launcher's: the system's description, e.g. "No
// such file or directory (os error 2)" when there is no such file.
boost::asio::awaitable<Result<ChildHandle>> spawn_sidecar(OurSyncthing syncthing);
// The same with "syncthing" looked up in `executable_dir`.
boost::asio::awaitable<Result<ChildHandle>> spawn_sidecar(OurSyncthing syncthing,
                                                          std::filesystem::path executable_dir);

// Forced kill of the child and of every process it started. Syncthing runs
// as a monitor plus a serving process in a process group of its own, so
// killing only the child would leave Syncthing serving. The tree is frozen
// (SIGSTOP) from the top down until no new member appears, then every member
// is sent SIGKILL through its pidfd, and the wait ends when all are gone.
// Fails when a signal cannot be sent or a member survives 5 s; the handle is
// consumed either way.
boost::asio::awaitable<Status> kill_tree(ChildHandle child);

// Ends what a Syncthing whose top process has ended left running: each
// held process still alive, with the process group it leads, by SIGKILL;
// waits (at most 5 s) until they are gone. The processes were taken with
// hold_descendants while the top process ran, so nothing else is signalled.
boost::asio::awaitable<void> end_held(std::vector<HeldProcess> held);

// When the GUI address is held by a Syncthing on the agent's own home that
// nobody supervises (its monitor was killed alone, or an earlier run left
// it), stops it: SIGTERM, then after `grace` SIGKILL to it and the process
// group it leads; then waits until the address is free. It is the agent's
// when it runs one of our_syncthing_files (own_processes.h), whatever its
// command line says; it is never sent a request, the key least of all. A stranger on
// the address is left alone. True when an own Syncthing was found. Call it
// only while no Syncthing of the agent's is stored: the one it finds is not
// supervised.
boost::asio::awaitable<bool> stop_own_orphan(Runtime& runtime,
                                             std::chrono::milliseconds grace = std::chrono::seconds(3));

// Waits (asynchronously, at most `limit`) until nothing accepts connections
// on the GUI address, so that a new Syncthing can take it; false on timeout.
boost::asio::awaitable<bool> wait_gui_address_free(Runtime& runtime, std::chrono::milliseconds limit);

// Ends every Syncthing process running on the agent's own Syncthing home
// (one an earlier run of the agent left behind, say): it would hold the GUI
// address and the home's database, and no new Syncthing could start beside
// it. Only processes that run one of our_syncthing_files count, and they get
// signals, never a request: SIGTERM, so its monitor takes the serving
// process down too, and SIGKILL to one still running after 10 s. Waits
// until they have ended (a Syncthing frees the GUI address before it closes
// its database) and the GUI address is free.
boost::asio::awaitable<void> stop_syncthing_on_home(Runtime& runtime);

// Whether what listens on the GUI address belongs to the Syncthing started
// as `child` (that process or one below it). Succeeds when nothing listens
// yet; fails, naming the address, when another program holds it, so that
// neither the API key nor the device enrollment go to a stranger.
Status check_gui_listener(pid_t child);

// The text of that failure: "127.0.0.1:8384 is in use by another program".
std::string foreign_listener_text();

// The check before each readiness probe of the Syncthing started as `child`:
// "syncthing_not_ready" once it has ended (the probes left could only fail),
// else check_gui_listener.
Status check_started_child(pid_t child);

}  // namespace pelmor::syncthing
