// The command table: the commands the page may call and where each
// runs. `handlers` gives the dispatcher that start-up installs in the shell.
//
// Threads: the dispatcher is called on the thread the shell reads the call
// on (a runtime worker). The table says where each command runs: those
// that call the desktop are posted to the main thread (Desktop::post_to_main),
// the others marked "here" run on the dispatcher's thread, the rest as
// tasks on the runtime, answering from a worker thread (the folder choice
// answers on the main thread, once the picker is answered). An answer is
// sent to the page from whichever thread gives it.
#pragma once

#include "bridge/call.h"
#include "runtime/runtime.h"
#include "session/deletion_hold.h"
#include "session/network_pause.h"
#include "session/session.h"
#include "state/app_state.h"
#include "syncthing/shared_status.h"
#include "util/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::commands {

// What the commands need of the desktop; implemented over the window shell.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The native folder picker, modal over the window; `chosen` is called
  // once, on the main thread, with the chosen item as a URI, or nothing.
  // Main thread; it does not wait for the user.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> chosen) = 0;
  // Opens `path` with the desktop's default handler, not waiting for it.
  // Main thread.
  virtual Status open_path(const std::string& path) = 0;
  // Runs `task` on the main thread, from any thread, not waiting for it.
  virtual void post_to_main(std::function<void()> task) = 0;
};

struct Context {
  Runtime& runtime;
  AppState& state;
  Desktop& desktop;
  // Notifications and the tray's look, owned by the shell.
  DesktopVoice& voice;
  std::string server_url;  // the cloud server's base URL
  // Overlapping status polls share the one read in flight.
  std::shared_ptr<syncthing::SharedFolderStatus> status_reads =
      std::make_shared<syncthing::SharedFolderStatus>();

  // What the enrollment's life needs of it. The pause of the server's
  // device follows the network once Syncthing is up (a pause left by an
  // earlier run is undone if the network is no longer metered), and the
  // folder is guarded.
  session::Context session() const {
    return {runtime, state, voice, server_url, [](const session::Context& context) {
              session::apply_network_pause(context);
              // The folder's own watch holds a mass deletion before this
              // Syncthing sends it (and applies a hold remembered from before).
              session::guard_folder(context);
            }};
  }
};

// A command the page may call and the keys of its arguments, in its
// parameters' order, as the command table holds them.
struct CommandKeys {
  std::string_view name;
  std::span<const std::string_view> keys;
};
std::vector<CommandKeys> command_keys();

// The dispatcher: true when `call.name` is one of the commands (the call is
// then answered exactly once), false otherwise.
bridge::Dispatcher handlers(std::shared_ptr<Context> context);

// The machine has woken from sleep: the heartbeat beats at once, and the
// folder is rescanned the way the page's "force_rescan" does it (its
// outcome unsaid: nothing to rescan before a folder is shared). Any
// thread; returns at once.
void after_wake(const std::shared_ptr<Context>& context);

// Compact JSON text of a command without a result value.
inline constexpr std::string_view null_answer = "null";

}  // namespace pelmor::commands
