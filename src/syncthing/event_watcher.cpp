#include "syncthing/event_watcher.h"

#include "syncthing/conflicts.h"
#include "syncthing/key_check.h"
#include "syncthing/rest_client.h"
#include "syncthing/text.h"
#include "util/json_text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

namespace pelmor::syncthing {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string text_of(const json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integer_of(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

bool is_moving(std::string_view state) {
  return state == "syncing" || state == "sync-preparing" || state == "sync-waiting";
}

// The first entry of a folder's error list, as "path: text".
std::string first_error(const json& errors) {
  if (!errors.is_array() || errors.empty()) return {};
  const json& first = errors.front();
  return text_of(first, "path") + ": " + text_of(first, "error");
}

void take_status(FolderFacts& facts, const json& status) {
  if (auto state = text_of(status, "state"); !state.empty()) facts.state = state;
  facts.error = facts.state == "error" ? text_of(status, "error") : std::string();
  facts.global_bytes = integer_of(status, "globalBytes");
  facts.in_sync_bytes = integer_of(status, "inSyncBytes");
  facts.need_bytes = integer_of(status, "needBytes");
  if (status.is_object() && status.contains("pullErrors") && integer_of(status, "pullErrors") == 0) {
    facts.pull_error.clear();
  }
}

// Takes the server's completion from one of Syncthing's completion records
// (an answer of /rest/db/completion or a FolderCompletion event's data);
// false, and nothing taken, when the record has none. A device that has
// sent no index of a folder holding data (its sequence is 0) is counted as
// lacking everything: Syncthing reports such a device as complete, which
// would show "up to date" through the whole first upload of a folder.
bool take_completion(FolderFacts& facts, const json& record) {
  if (!record.is_object()) return false;
  const auto completion = record.find("completion");
  if (completion == record.end() || !completion->is_number()) return false;
  facts.remote_pending = false;
  facts.remote_global_bytes = integer_of(record, "globalBytes");
  if (record.contains("sequence") && integer_of(record, "sequence") == 0 &&
      integer_of(record, "globalBytes") > 0) {
    facts.remote_completion = 0;
    facts.remote_need_bytes = integer_of(record, "globalBytes");
    facts.remote_need_items = integer_of(record, "globalItems");
    facts.remote_need_deletes = 0;
    return true;
  }
  facts.remote_completion = completion->get<double>();
  facts.remote_need_bytes = integer_of(record, "needBytes");
  facts.remote_need_items = integer_of(record, "needItems");
  facts.remote_need_deletes = integer_of(record, "needDeletes");
  return true;
}

constexpr std::string_view not_an_event_list = "syncthing answered no event list";

// A GET whose 2xx body must be JSON.
asio::awaitable<Result<json>> get_json(http::Client& client, const OurSyncthing& syncthing, std::string path,
                                       std::chrono::milliseconds limit = request_time_limit) {
  auto r = keyed_request(syncthing, http::Method::get, std::move(path));
  r.timeout = limit;
  auto answer = co_await client.send(std::move(r));
  if (!answer) co_return fail(answer.error());
  if (!answer->ok()) co_return fail("syncthing answered " + http::status_text(answer->status));
  auto value = parse_json_text(answer->body);
  if (value.is_discarded()) co_return fail(std::string(http::decode_error));
  co_return value;
}

std::string events_path(std::uint64_t since, std::chrono::seconds wait, int limit = 0) {
  std::string path = "/rest/events?events=" + std::string(watched_events) +
                     "&since=" + std::to_string(since) + "&timeout=" + std::to_string(wait.count());
  if (limit > 0) path += "&limit=" + std::to_string(limit);
  return path;
}

// The id of the newest event of the watched kinds, 0 when there is none yet.
// Asking also makes Syncthing keep those events for the polls that follow.
asio::awaitable<Result<std::uint64_t>> newest_event(http::Client& client, const OurSyncthing& syncthing) {
  auto events = co_await get_json(client, syncthing, events_path(0, 0s, 1));
  if (!events) co_return fail(events.error());
  if (!events->is_array()) co_return fail(std::string(not_an_event_list));
  std::uint64_t newest = 0;
  for (const auto& event : *events) {
    if (const auto id = integer_of(event, "id"); id > 0)
      newest = std::max(newest, static_cast<std::uint64_t>(id));
  }
  co_return newest;
}

// The server's completion of the folder, read into `facts`.
asio::awaitable<Status> read_completion(http::Client& client, const OurSyncthing& syncthing,
                                        const OurFolder& folder, FolderFacts& facts) {
  auto completion = co_await get_json(client, syncthing,
                                      "/rest/db/completion?folder=" + percent_encode(folder.folder_id) +
                                          "&device=" + percent_encode(folder.server_device_id));
  if (!completion) co_return fail(completion.error());
  take_completion(facts, *completion);
  co_return Status{};
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);  // a stop ends the watch here
}

SyncState tray_state_of(const FolderFacts& facts) {
  if (!facts.configured) return {SyncPhase::not_set_up, 0, {}};
  if (facts.state == "error" && folder_missing_error(facts.error)) return {SyncPhase::folder_missing, 0, facts.path};
  if (facts.state == "error") return {SyncPhase::error, 0, facts.error.empty() ? facts.state : facts.error};
  if (!facts.connected) return {SyncPhase::offline, 0, {}};
  if (!facts.pull_error.empty()) return {SyncPhase::error, 0, facts.pull_error};
  double local = 100;
  if (facts.global_bytes > 0) {
    local = 100.0 *
            static_cast<double>(std::clamp(facts.in_sync_bytes, std::int64_t{0}, facts.global_bytes)) /
            static_cast<double>(facts.global_bytes);
  }
  const double remote = facts.remote_pending ? 0.0 : std::clamp(facts.remote_completion, 0.0, 100.0);
  // A rescan of a folder is no sync, but until the first scan of a newly
  // shared folder has completed, neither side's figures mean anything: the
  // server's completion of what is counted so far (nothing, before the scan
  // starts) reads 100, and falls as the scan counts more.
  if (!facts.scanned) return {SyncPhase::syncing, unknown_percent, {}};
  if (is_moving(facts.state) || facts.need_bytes > 0 || local < 100 || remote < 100) {
    // Never "100 %" while something is still to move.
    const int percent = std::min(99, static_cast<int>(std::floor(std::min(local, remote))));
    return {SyncPhase::syncing, percent, {}};
  }
  return {SyncPhase::up_to_date, 0, {}};
}

}  // namespace

bool folder_missing_error(std::string_view error) {
  // Syncthing's own texts for a folder whose path or marker has gone.
  return error == "folder path missing" || error == "folder path not a directory" ||
         error.starts_with("folder marker missing");
}

SyncState sync_state_of(const FolderFacts& facts) {
  SyncState state = tray_state_of(facts);
  state.scanned = facts.scanned;
  if (facts.configured) {
    state.server = {true,
                    std::clamp(facts.remote_completion, 0.0, 100.0),
                    facts.remote_global_bytes,
                    facts.remote_need_bytes,
                    facts.remote_need_items,
                    facts.remote_need_deletes,
                    facts.remote_pending};
  }
  return state;
}

bool has_been_scanned(const json& folder_stats, const std::string& folder_id) {
  if (!folder_stats.is_object()) return false;
  const auto entry = folder_stats.find(folder_id);
  if (entry == folder_stats.end()) return false;  // not started yet
  const std::string last_scan = text_of(*entry, "lastScan");
  // Go's zero time, as Syncthing writes it: "0001-01-01T00:00:00Z".
  return !last_scan.empty() && !last_scan.starts_with("0001-");
}

bool apply_event(FolderFacts& facts, const json& event, const OurFolder& folder) {
  const std::string type = text_of(event, "type");
  const json empty = json::object();
  const json& data = event.is_object() && event.contains("data") ? event["data"] : empty;
  if (type == "ConfigSaved") return true;
  if (type == "DeviceConnected" || type == "DeviceDisconnected") {
    if (text_of(data, "id") != folder.server_device_id) return false;
    facts.connected = type == "DeviceConnected";
    // Syncthing sends no completion for a device while it is away: what the
    // server lacks must be read once it is back.
    return facts.connected;
  }
  if (text_of(data, "folder") != folder.folder_id) return false;
  if (type == "StateChanged") {
    facts.state = text_of(data, "to");
    if (text_of(data, "from") == "scanning" && facts.state != "error") facts.scanned = true;
    facts.error = facts.state == "error" ? text_of(data, "error") : std::string();
  } else if (type == "FolderSummary") {
    take_status(facts, data.is_object() && data.contains("summary") ? data["summary"] : empty);
  } else if (type == "LocalIndexUpdated") {
    // Local changes the server does not have yet; its next completion says how far it got.
    facts.remote_pending = true;
  } else if (type == "FolderCompletion") {
    if (text_of(data, "device") == folder.server_device_id) {
      facts.remote_pending = false;
      take_completion(facts, data);
    }
  } else if (type == "FolderErrors") {
    facts.pull_error = first_error(data.is_object() && data.contains("errors") ? data["errors"] : empty);
  }
  return false;
}

asio::awaitable<Result<FolderFacts>> read_facts(http::Client& client, const OurSyncthing& syncthing,
                                                const OurFolder& folder) {
  FolderFacts facts;
  const std::string id = percent_encode(folder.folder_id);
  auto configured =
      co_await client.send(keyed_request(syncthing, http::Method::get, "/rest/config/folders/" + id));
  if (!configured) co_return fail(configured.error());
  if (configured->status == 404) {  // no folder shared yet
    facts.scanned = false;
    co_return facts;
  }
  if (!configured->ok()) co_return fail("syncthing answered " + http::status_text(configured->status));
  facts.configured = true;
  if (auto config = parse_json_text(configured->body); !config.is_discarded())
    facts.path = text_of(config, "path");

  auto status = co_await get_json(client, syncthing, "/rest/db/status?folder=" + id);
  if (!status) co_return fail(status.error());
  take_status(facts, *status);
  auto stats = co_await get_json(client, syncthing, "/rest/stats/folder");
  if (!stats) co_return fail(stats.error());
  facts.scanned = has_been_scanned(*stats, folder.folder_id);
  if (integer_of(*status, "pullErrors") > 0) {
    auto errors = co_await get_json(client, syncthing, "/rest/folder/errors?folder=" + id);
    if (!errors) co_return fail(errors.error());
    facts.pull_error = first_error(errors->is_object() ? errors->value("errors", json()) : json());
  }

  if (auto read = co_await read_completion(client, syncthing, folder, facts); !read)
    co_return fail(read.error());

  auto connections = co_await get_json(client, syncthing, "/rest/system/connections");
  if (!connections) co_return fail(connections.error());
  facts.connected = read_folder_status(json(), *connections, folder.server_device_id).connected;
  co_return facts;
}

std::vector<std::string> new_conflict_copies(const json& events, const OurFolder& folder,
                                             const std::string& folder_path,
                                             std::chrono::system_clock::time_point since,
                                             std::set<std::string>& told) {
  std::vector<std::string> found;
  if (folder_path.empty() || !events.is_array()) return found;
  const auto since_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  for (const auto& event : events) {
    for (std::string& name : conflict_copies_in(event, folder.folder_id)) {
      if (told.contains(name)) continue;
      struct stat info{};
      const std::string path = (std::filesystem::path(folder_path) / name).string();
      if (::lstat(path.c_str(), &info) != 0) continue;  // gone again, or a deletion's record
      const auto changed_ns =
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
      if (changed_ns < since_ns) continue;  // there before the watch: not news
      told.insert(name);
      found.push_back(std::move(name));
    }
  }
  return found;
}

asio::awaitable<void> watch_events(OurSyncthing syncthing, OurFolder folder,
                                   std::function<bool(const SyncState&)> publish,
                                   std::function<void(const std::vector<std::string>&)> on_conflicts) {
  constexpr auto first_pause = std::chrono::steady_clock::duration(1s);
  constexpr auto longest_pause = std::chrono::steady_clock::duration(1min);
  auto pause = first_pause;
  http::Client client(syncthing.runtime);
  // Conflict copies count from here; a file system's times are coarser than
  // the clock, so a second's slack keeps one made right away.
  const auto watching_since = std::chrono::system_clock::now() - 1s;
  std::set<std::string> conflicts_told;
  for (;;) {
    // The newest event first, then the facts: whatever changes during the
    // read comes in the stream after it, in order.
    auto newest = co_await newest_event(client, syncthing);
    Result<FolderFacts> facts = fail("not read");
    if (newest) facts = co_await read_facts(client, syncthing, folder);
    if (!facts) {
      co_await pause_for(pause);
      pause = std::min(pause * 2, longest_pause);
      continue;
    }
    std::uint64_t since = *newest;
    if (!publish(sync_state_of(*facts))) co_return;

    for (;;) {
      const auto wait =
          sync_state_of(*facts).phase == SyncPhase::syncing ? busy_events_wait : idle_events_wait;
      auto events = co_await get_json(client, syncthing, events_path(since, wait), wait + events_slack);
      // Anything but an event list ({}, null) fails the poll like no answer:
      // polling again at once would spin against such a peer. Everything is
      // read afresh, after a pause that only a good poll shortens again.
      if (!events || !events->is_array()) break;
      pause = first_pause;
      bool reread = false;
      for (const auto& event : *events) {
        if (const auto id = integer_of(event, "id"); id > 0) {
          // Syncthing keeps a limited number of events: a gap means some
          // were dropped before they reached us.
          if (static_cast<std::uint64_t>(id) > since + 1) reread = true;
          since = std::max(since, static_cast<std::uint64_t>(id));
        }
        reread = apply_event(*facts, event, folder) || reread;
      }
      if (on_conflicts) {
        if (auto found = new_conflict_copies(*events, folder, facts->path, watching_since, conflicts_told);
            !found.empty())
          on_conflicts(found);
      }
      if (reread) {
        auto fresh = co_await read_facts(client, syncthing, folder);
        if (!fresh) break;
        // A folder shared while watched: Syncthing keeps the statistics of
        // an earlier folder of the same ID, so only a scan seen here counts.
        if (!facts->configured && fresh->configured) fresh->scanned = facts->scanned;
        *facts = std::move(*fresh);
      } else if (facts->remote_pending && facts->configured) {
        // What the server lacks now: Syncthing sends no completion for an
        // absent device, and the status screen shows the server's figures.
        if (auto read = co_await read_completion(client, syncthing, folder, *facts); !read) break;
      }
      if (!publish(sync_state_of(*facts))) co_return;
    }
    co_await pause_for(pause);
    pause = std::min(pause * 2, longest_pause);
  }
}

}  // namespace pelmor::syncthing
