// The state watcher of one running Syncthing: reads the shared folder's
// state and the server device's connection once, then follows Syncthing's
// event stream (GET /rest/events, long-polled with `since` and a type
// filter) and publishes the synchronisation state each time it changes.
//
// It costs nothing while nothing happens: the long poll's own time limit is
// its only wake-up then (an hour; under a minute while something is still
// moving, since Syncthing computes folder summaries only for a listener
// that asked within the last minute). A failed request, or an event poll
// answered with anything but an event list, is tried again after a pause
// doubling from 1 s to a minute, until a poll brings a list again. Its
// requests carry the key only to the key's holders (key_check.h), the
// supervised Syncthing.
// The watcher never ends by itself: whoever started it stops it with its
// Syncthing (Runtime::spawn_stoppable).
//
// Threads: the watch runs on the runtime; the pure functions anywhere.
#pragma once

#include "http/client.h"
#include "syncthing/our_syncthing.h"
#include "syncthing/sync_state.h"
#include "util/result.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::syncthing {

// The event types the watcher asks for. The index updates also wake the
// poll, so that Syncthing, seeing a listener, sends the folder's summary
// and completion soon after files moved; a local one means the server
// lacks something until its next completion.
inline constexpr std::string_view watched_events =
    "StateChanged,FolderSummary,FolderCompletion,DeviceConnected,DeviceDisconnected,FolderErrors,"
    "ConfigSaved,LocalIndexUpdated,RemoteIndexUpdated";

// The long poll's wait, while idle and while something moves; the request's
// own time limit is the wait plus events_slack.
inline constexpr std::chrono::seconds idle_events_wait{3600};
inline constexpr std::chrono::seconds busy_events_wait{50};
inline constexpr std::chrono::seconds events_slack{15};

// What the watcher knows of the folder and the server's device.
struct FolderFacts {
  bool configured = false;  // Syncthing has the folder
  std::string path;         // the folder's path in Syncthing's configuration
  std::string state;        // Syncthing's folder state: "idle", "syncing", "error", ...
  // Its first scan has completed (a new folder sits idle before it). For a
  // folder shared while watched, only the end of a scan seen in the stream.
  bool scanned = true;
  std::string error;        // the folder's error, while its state is "error"
  std::string pull_error;   // "path: text" of the first file that could not be synchronised
  std::int64_t global_bytes = 0;
  std::int64_t in_sync_bytes = 0;
  std::int64_t need_bytes = 0;
  double remote_completion = 100;        // the server's device's completion of the folder
  std::int64_t remote_global_bytes = 0;  // the folder's size in that completion
  std::int64_t remote_need_bytes = 0;    // what that completion says the server lacks
  std::int64_t remote_need_items = 0;
  std::int64_t remote_need_deletes = 0;
  bool remote_pending = false;  // local changes since that completion
  bool connected = false;       // the server's device is connected

  bool operator==(const FolderFacts&) const = default;
};

// Whether Syncthing's folder error says the folder itself has gone: its
// path missing or not a directory, or its marker missing. Syncthing then
// stops the folder and sends nothing, deletions included.
bool folder_missing_error(std::string_view error);

// The state the tray shows for these facts, with the server's figures.
SyncState sync_state_of(const FolderFacts& facts);

// Whether the folder `folder_id` has completed a scan, from an answer of
// /rest/stats/folder: a folder never scanned has Syncthing's zero time there.
bool has_been_scanned(const nlohmann::json& folder_stats, const std::string& folder_id);

// Applies one event of the stream to `facts`. True when the facts must be
// read afresh: Syncthing's configuration changed, or the server's device
// has just connected (Syncthing sends no completion of an absent device).
bool apply_event(FolderFacts& facts, const nlohmann::json& event, const OurFolder& folder);

// Reads the facts of `folder` from `syncthing` through `client`: the
// folder's configuration, status, errors and last scan, the server device's
// completion and the connections.
boost::asio::awaitable<Result<FolderFacts>> read_facts(http::Client& client, const OurSyncthing& syncthing,
                                                       const OurFolder& folder);

// The conflict copies (conflicts.h) that `events`, one poll's answer, name
// in `folder`, found at `folder_path`, and that appeared since `since`: the
// file is there and its status changed (made, or renamed into place) since
// then. Those in `told` are left out; the others are added to it. At most a
// stat of each named copy: no walk of the folder.
std::vector<std::string> new_conflict_copies(const nlohmann::json& events, const OurFolder& folder,
                                             const std::string& folder_path,
                                             std::chrono::system_clock::time_point since,
                                             std::set<std::string>& told);

// Watches `folder` in `syncthing` until stopped. `publish` gets every state
// read or followed (the same one again too); when it answers false, the
// watch ends. `on_conflicts`, when given, gets the conflict copies that
// appear in the folder after the watch started, those of one poll together.
boost::asio::awaitable<void> watch_events(
    OurSyncthing syncthing, OurFolder folder, std::function<bool(const SyncState&)> publish,
    std::function<void(const std::vector<std::string>&)> on_conflicts = {});

}  // namespace pelmor::syncthing
