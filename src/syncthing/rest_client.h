// The agent's client for its Syncthing's REST interface. Every operation
// takes the Syncthing it talks to (our_syncthing.h: the runtime, the API key
// the sidecar was started with, the base) and, where it concerns the shared
// folder or the server's device, that folder; it sends the key as
// "X-API-Key", makes its own HTTP client and keeps nothing between calls, so
// operations may run at the same time from any worker thread.
//
// The key goes only to its holders, the Syncthing the agent supervises
// unless said: every request is checked as key_check.h says before anything
// of it is sent, and one whose other end is not a holder's fails like one
// that got no answer.
//
// Every request has a time limit (request_time_limit; the readiness probe
// has its own), so a Syncthing that accepts but never answers costs a
// failed call, not a descriptor held for good: a request that runs out of
// time fails like one that got no answer.
//
// Device and folder IDs are percent-encoded where they go into a path or a
// query, so an ID can never address another endpoint.
//
// Failures are returned as the texts the user sees:
//   "error sending request for url (URL)"   no answer arrived
//   "error decoding response body"          a body that must be JSON is not
//   "no_my_id"                              the status holds no text "myID"
//   "syncthing_config_error 400 Bad Request: <body>"   a refused config write
//   "rescan_failed_404 Not Found"           a refused rescan
//   the system's description, e.g. "Permission denied (os error 13)",
//                                           when the folder marker cannot be made
#pragma once

#include "http/client.h"
#include "syncthing/our_syncthing.h"
#include "util/result.h"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::syncthing {

inline constexpr std::chrono::seconds request_time_limit{10};

struct FolderStatus {
  std::string state;  // "unknown" when Syncthing gave no text
  bool connected = false;
  std::int64_t global_bytes = 0;
  std::int64_t in_sync_bytes = 0;
  std::int64_t need_bytes = 0;
  std::int64_t global_files = 0;
  std::int64_t in_sync_files = 0;
  std::int64_t need_files = 0;

  bool operator==(const FolderStatus&) const = default;
};

// A request to <base><path> that carries the key: limited to
// request_time_limit, and sent only to the key's holders (key_check.h).
http::Request keyed_request(const OurSyncthing& syncthing, http::Method method, std::string path);

// Probes GET <base>/rest/noauth/health with the key, at most 40 times, each
// limited to 2 s, pausing 500 ms after each probe that got no answer. Any
// HTTP answer, whatever its status, means ready. Fails with
// "syncthing_not_ready".
// `listener_check`, when given, runs before each probe: a failure ends the
// wait with its text at once, and no probe (nor the key) is sent.
boost::asio::awaitable<Status> wait_ready(OurSyncthing syncthing,
                                          std::function<Status()> listener_check = {});

// What the agent reads of GET /rest/system/status.
struct SystemStatus {
  bool accepted = false;             // the answer's status was 2xx
  std::optional<std::string> my_id;  // "myID", when a text
  std::optional<long long> pid;      // "pid" of the serving process, when a positive integer
};

// The reading of a /rest/system/status body; fails with "error decoding
// response body" when it is not JSON.
Result<SystemStatus> read_system_status(std::string_view body);

// GET /rest/system/status, whatever the answer's status; limited to 5 s.
boost::asio::awaitable<Result<SystemStatus>> system_status(OurSyncthing syncthing);

// POST /rest/system/shutdown, limited to 5 s; fails unless the answer is 2xx.
boost::asio::awaitable<Status> shutdown(OurSyncthing syncthing);

// The local device ID: member "myID" of GET /rest/system/status.
boost::asio::awaitable<Result<std::string>> get_my_id(OurSyncthing syncthing);

// Makes sure the folder holds a ".stfolder" entry (an empty file is created
// only when nothing of that name exists), then writes the server's device
// (at `server_addresses`) and the shared folder (at `folder_path`), in that
// order, through one client. A refused device write stops before the folder
// write. Nothing is undone on failure.
boost::asio::awaitable<Status> configure_pairing(OurSyncthing syncthing, OurFolder folder,
                                                 std::vector<std::string> server_addresses,
                                                 std::string folder_path);

// The folder's state and counters (GET /rest/db/status) and whether the
// server's device is connected (GET /rest/system/connections). A connections
// answer that is not JSON only leaves `connected` false.
boost::asio::awaitable<Result<FolderStatus>> folder_status(OurSyncthing syncthing, OurFolder folder);

// POST /rest/db/scan; a status outside 200-299 fails with "rescan_failed_<status>".
boost::asio::awaitable<Status> rescan_folder(OurSyncthing syncthing, OurFolder folder);

// Removes every folder of Syncthing's configuration (GET
// /rest/config/folders, then a DELETE of each). Fails with the transport's
// text, "error decoding response body", or "syncthing_config_error
// <status>: <body>" for a refused removal.
boost::asio::awaitable<Status> remove_all_folders(OurSyncthing syncthing);

// DELETE of the folder's configuration; the outcome is not examined.
boost::asio::awaitable<void> remove_folder(OurSyncthing syncthing, OurFolder folder);

// The folder's server device paused or resumed in Syncthing's configuration
// (PATCH /rest/config/devices/<id> with {"paused": true or false}, which
// Syncthing saves, so a pause outlives a restart of Syncthing; POST
// /rest/system/pause?device= holds only in its memory). Syncthing drops the
// connection and keeps its index, so a resume rescans nothing. A status
// outside 200-299 fails with "syncthing_config_error <status>: <body>".
boost::asio::awaitable<Status> pause_device(OurSyncthing syncthing, OurFolder folder);
boost::asio::awaitable<Status> resume_device(OurSyncthing syncthing, OurFolder folder);

// Whether the folder's server device is paused in Syncthing's configuration
// ("paused" of GET /rest/config/devices/<id>); false for a device object
// without it. Fails with the transport's text, "error decoding response
// body", or "syncthing answered <status>" (404 for a device Syncthing does
// not have).
boost::asio::awaitable<Result<bool>> device_paused(OurSyncthing syncthing, OurFolder folder);

// The folder's type in Syncthing's configuration, "sendreceive" or
// "receiveonly" (PATCH /rest/config/folders/<id> {"type": ...}; Syncthing
// saves it and restarts the folder). A receive-only folder keeps its local
// changes local: they are recorded, never sent, and can be reverted.
// A status outside 200-299 fails with "syncthing_config_error <status>: <body>".
boost::asio::awaitable<Status> set_folder_type(OurSyncthing syncthing, OurFolder folder, std::string type);
// "type" of GET /rest/config/folders/<id>; fails as device_paused does.
boost::asio::awaitable<Result<std::string>> folder_type(OurSyncthing syncthing, OurFolder folder);

// POST /rest/db/scan and waits for the scan's end, up to `limit` (Syncthing
// answers once the scan is done); fails as rescan_folder does.
boost::asio::awaitable<Status> scan_folder_until_done(OurSyncthing syncthing, OurFolder folder,
                                                      std::chrono::seconds limit);

// POST /rest/db/revert: a receive-only folder's local changes undone (what
// was deleted comes back from the other devices, what was added goes).
// A status outside 200-299 fails with "revert_failed_<status>".
boost::asio::awaitable<Status> revert_folder(OurSyncthing syncthing, OurFolder folder);

// The local changes of a receive-only folder, from GET /rest/db/status.
struct HeldChanges {
  std::string state;                 // Syncthing's folder state
  std::int64_t deleted = 0;          // receiveOnlyChangedDeletes: files and directories
  std::int64_t deleted_files = 0;    // of which files: less the directories gone here
  std::int64_t changed = 0;          // receiveOnlyChangedFiles (added or modified)
  std::int64_t need_files = 0;       // what the folder still lacks of the global state
  bool operator==(const HeldChanges&) const = default;
};
HeldChanges read_held_changes(const nlohmann::json& status);
boost::asio::awaitable<Result<HeldChanges>> held_changes(OurSyncthing syncthing, OurFolder folder);

// One item that changed locally in a receive-only folder (GET
// /rest/db/localchanged, every page).
struct LocalChange {
  std::string name;  // path in the folder, '/' separated
  bool deleted = false;
  bool directory = false;
  bool operator==(const LocalChange&) const = default;
};
std::vector<LocalChange> read_local_changes(const nlohmann::json& page);
boost::asio::awaitable<Result<std::vector<LocalChange>>> local_changes(OurSyncthing syncthing, OurFolder folder);

// The pure reading behind folder_status: a counter is the member's value
// when it is a JSON integer within the signed 64-bit range, else 0.
FolderStatus read_folder_status(const nlohmann::json& status, const nlohmann::json& connections,
                                std::string_view server_device_id);

// The exact objects configure_pairing writes.
nlohmann::json device_object(const std::string& server_device_id,
                             const std::vector<std::string>& server_addresses);
nlohmann::json folder_object(const std::string& folder_id, const std::string& folder_path,
                             const std::string& server_device_id);

}  // namespace pelmor::syncthing
