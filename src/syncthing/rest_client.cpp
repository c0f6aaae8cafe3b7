/*
 * Drives one Syncthing through its REST interface: readiness, pairing, folder and device settings,
 * scans, and the changes a folder holds back. Each call builds its requests with keyed_request,
 * sends them through an http::Client of its own, and turns the answer into a Status or Result.
 * Configuration changes share change_config, so their failures read alike. Decoding lives in the
 * read_ functions, which need no network and answer missing or mistyped fields with defaults. The
 * public coroutines take their arguments by value, so the values live in the coroutine frame for
 * as long as a request is under way.
 */
#include "syncthing/rest_client.h"

#include "syncthing/key_check.h"
#include "syncthing/text.h"
#include "util/json_text.h"
#include "util/os_error.h"
#include "util/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>

namespace pelmor::syncthing {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Nothing means the text was not JSON. The text "null" is JSON and comes back as a value, so
// callers still have to check the kind of what they get.
std::optional<json> parse_json(std::string_view body) {
  auto value = parse_json_text(body);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Reads one counter and answers 0 for whatever cannot be an exact signed 64-bit number: a missing
// field, a string, 1.5, 1e3, or 9223372036854775808, which is one past the largest. Negative
// integers pass through, so callers that subtract counters clamp the result themselves.
std::int64_t counter(const json& status, const char* name) {
  if (!status.is_object()) return 0;
  const auto it = status.find(name);
  if (it == status.end()) return 0;
  // The parser keeps fractions, exponents and integers beyond 64 bits as
  // floats, and non-negative integers as unsigned.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Creates the marker only where nothing of that name exists, without
// following a link of that name.
Status ensure_marker(const std::string& folder_path) {
  const auto marker = (std::filesystem::path(folder_path) / folder_marker).string();
  struct stat info;
  // lstat looks at the name itself, so even a dangling link counts as present and is left alone.
  // On any lstat error the open below is tried, and its errno is the one reported, for example
  // when the folder itself does not exist.
  if (::lstat(marker.c_str(), &info) == 0) return {};
  // O_EXCL makes the check and the creation one step, so a marker that appears after the lstat is
  // not opened or changed.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};  // made meanwhile by someone else: left as it is
    return fail(os_error_text(errno));
  }
  ::close(fd);
  return {};
}

}  // namespace

// Builds the request that the calls here start from; a caller may change the time limit or add a
// body afterwards. `path` is appended to the base as it is, so it must begin with a slash, and IDs
// inside it must already be percent-encoded.
http::Request keyed_request(const OurSyncthing& syncthing, http::Method method, std::string path) {
  http::Request r;
  r.method = method;
  r.url = syncthing.base + path;
  r.headers = {{"X-API-Key", syncthing.api_key}};
  r.timeout = request_time_limit;
  // The key and the check on its receiver are set together, so no request built here carries the
  // one without the other.
  r.before_send = key_check(syncthing.holders);
  return r;
}

// Probes up to 40 times with half a second after each failure. If every probe is refused at once
// it gives up after about 20 seconds; if every one runs into its 2-second limit, after about 100,
// not counting the time listener_check takes.
asio::awaitable<Status> wait_ready(OurSyncthing syncthing, std::function<Status()> listener_check) {
  http::Client client(syncthing.runtime);
  asio::steady_timer pause(syncthing.runtime.executor());
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Asked anew before every probe, since the holder of the address can change between attempts.
    // A failed check ends the wait at once with its own error instead of using up the remaining
    // attempts.
    if (listener_check) {
      if (auto ours = listener_check(); !ours) co_return ours;
    }
    auto probe = keyed_request(syncthing, http::Method::get, "/rest/noauth/health");
    probe.timeout = 2s;
    // Any status, 401 and 500 included, shows the interface is up.
    if (auto answer = co_await client.send(std::move(probe))) co_return Status{};
    pause.expires_after(500ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return fail("syncthing_not_ready");
}

// Fails only when the body is not JSON. JSON of another shape gives a status with its defaults, so
// callers look at the fields they need.
Result<SystemStatus> read_system_status(std::string_view body) {
  const auto parsed = parse_json(body);
  if (!parsed) return fail(std::string(http::decode_error));
  SystemStatus status;
  if (!parsed->is_object()) return status;
  const auto id = parsed->find("myID");
  if (id != parsed->end() && id->is_string()) status.my_id = id->get<std::string>();
  const auto pid = parsed->find("pid");
  // Only a positive whole number is taken as a pid; zero or a negative one would address process
  // groups if it reached kill.
  if (pid != parsed->end() && pid->is_number_integer() && pid->get<long long>() > 0) {
    status.pid = pid->get<long long>();
  }
  return status;
}

asio::awaitable<Result<SystemStatus>> system_status(OurSyncthing syncthing) {
  http::Client client(syncthing.runtime);
  auto r = keyed_request(syncthing, http::Method::get, "/rest/system/status");
  r.timeout = 5s;
  auto answer = co_await client.send(std::move(r));
  if (!answer) co_return fail(answer.error());
  auto status = read_system_status(answer->body);
  // The body is decoded whatever the HTTP status, so a refusal with a JSON body comes back as a
  // result with `accepted` false, while one with a plain text body is a decode error.
  if (status) status->accepted = answer->ok();
  co_return status;
}

// Success means that Syncthing took the request, not that it has ended; nothing here waits for the
// process.
asio::awaitable<Status> shutdown(OurSyncthing syncthing) {
  http::Client client(syncthing.runtime);
  auto r = keyed_request(syncthing, http::Method::post, "/rest/system/shutdown");
  r.timeout = 5s;
  auto answer = co_await client.send(std::move(r));
  if (!answer) co_return fail(answer.error());
  if (!answer->ok()) co_return fail("shutdown refused: " + http::status_text(answer->status));
  co_return Status{};
}

// Goes by the presence of a string "myID" alone. JSON without one ends in "no_my_id"; transport
// and decode errors keep their own text.
asio::awaitable<Result<std::string>> get_my_id(OurSyncthing syncthing) {
  auto status = co_await system_status(std::move(syncthing));
  if (!status) co_return fail(status.error());
  if (status->my_id) co_return std::move(*status->my_id);
  co_return fail("no_my_id");
}

namespace {

// A configuration change: any status outside 200-299 fails with
// "syncthing_config_error <status>: <response body>".
asio::awaitable<Status> change_config(http::Client& client, http::Request r) {
  auto answer = co_await client.send(std::move(r));
  if (!answer) co_return fail(answer.error());
  if (answer->ok()) co_return Status{};
  // The body is text from outside and may hold any bytes, so it is made valid UTF-8 before it
  // becomes part of an error message.
  co_return fail("syncthing_config_error " + http::status_text(answer->status) + ": " +
                 utf8_lossy(answer->body));
}

// PUTs `body` as JSON to base + path.
asio::awaitable<Status> put(http::Client& client, const OurSyncthing& syncthing, std::string path,
                            json body) {
  auto r = keyed_request(syncthing, http::Method::put, std::move(path));
  // A path that is not valid UTF-8 cannot travel in JSON unchanged; replace
  // rather than throw.
  r.json = body.dump(-1, ' ', false, json::error_handler_t::replace);
  co_return co_await change_config(client, std::move(r));
}

}  // namespace

// With autoAcceptFolders false, Syncthing does not add folders by itself when the server offers
// them; the shared folder comes only from folder_object.
json device_object(const std::string& server_device_id, const std::vector<std::string>& server_addresses) {
  return {{"deviceID", server_device_id},
          {"name", "Pelmor Cloud"},
          {"addresses", server_addresses},
          {"autoAcceptFolders", false}};
}

json folder_object(const std::string& folder_id, const std::string& folder_path,
                   const std::string& server_device_id) {
  // json::array is spelled out for "devices" because a brace list with a single element may be
  // taken as that element instead of an array around it.
  return {{"id", folder_id},
          {"label", "Pelmor"},
          {"path", folder_path},
          {"type", "sendreceive"},
          {"devices", json::array({{{"deviceID", server_device_id}}})},
          {"fsWatcherEnabled", true}};
}

// Runs marker, device, folder in that order and stops at the first failure, leaving the finished
// steps in place. It can be repeated: an existing marker is kept and each PUT writes its object
// again. A repeat also sets the folder's type back to "sendreceive", undoing an earlier
// set_folder_type.
asio::awaitable<Status> configure_pairing(OurSyncthing syncthing, OurFolder folder,
                                          std::vector<std::string> server_addresses,
                                          std::string folder_path) {
  http::Client client(syncthing.runtime);
  // Done before any request, so a folder where the marker cannot be made fails while the
  // configuration is still untouched.
  if (auto marked = ensure_marker(folder_path); !marked) co_return marked;
  if (auto device =
          co_await put(client, syncthing, "/rest/config/devices/" + percent_encode(folder.server_device_id),
                       device_object(folder.server_device_id, server_addresses));
      !device) {
    co_return device;
  }
  // The folder object names the server's device, so the device has to be in the configuration
  // first.
  co_return co_await put(client, syncthing, "/rest/config/folders/" + percent_encode(folder.folder_id),
                         folder_object(folder.folder_id, folder_path, folder.server_device_id));
}

// Joins two answers into one status. Whatever is absent falls back: the state to "unknown", the
// counters to 0, and the connection to its default.
FolderStatus read_folder_status(const json& status, const json& connections,
                                std::string_view server_device_id) {
  FolderStatus result;
  result.state = "unknown";
  if (status.is_object()) {
    const auto state = status.find("state");
    if (state != status.end() && state->is_string()) result.state = state->get<std::string>();
  }
  result.global_bytes = counter(status, "globalBytes");
  result.in_sync_bytes = counter(status, "inSyncBytes");
  result.need_bytes = counter(status, "needBytes");
  result.global_files = counter(status, "globalFiles");
  result.in_sync_files = counter(status, "inSyncFiles");
  result.need_files = counter(status, "needFiles");

  // The expected shape is {"connections": {"<device ID>": {"connected": true}}}. Each level is
  // checked before it is entered, and only a boolean true for the server's own ID counts as
  // connected; other devices are not considered.
  if (connections.is_object()) {
    const auto all = connections.find("connections");
    if (all != connections.end() && all->is_object()) {
      const auto device = all->find(server_device_id);
      if (device != all->end() && device->is_object()) {
        const auto flag = device->find("connected");
        result.connected = flag != device->end() && flag->is_boolean() && flag->get<bool>();
      }
    }
  }
  return result;
}

// Asks for the folder first and the connections second, so the two halves of the result describe
// slightly different moments.
asio::awaitable<Result<FolderStatus>> folder_status(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  auto status_answer = co_await client.send(keyed_request(
      syncthing, http::Method::get, "/rest/db/status?folder=" + percent_encode(folder.folder_id)));
  if (!status_answer) co_return fail(status_answer.error());
  const auto status = parse_json(status_answer->body);
  if (!status) co_return fail(std::string(http::decode_error));

  auto connections_answer =
      co_await client.send(keyed_request(syncthing, http::Method::get, "/rest/system/connections"));
  if (!connections_answer) co_return fail(connections_answer.error());
  // A connections body that is not JSON becomes null and reads as not connected, so the folder's
  // counters are still delivered; a failed request, by contrast, fails the whole call.
  const auto connections = parse_json(connections_answer->body).value_or(json());

  co_return read_folder_status(*status, connections, folder.server_device_id);
}

// Sends the same scan request as scan_folder_until_done, but under the general request_time_limit.
asio::awaitable<Status> rescan_folder(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  auto answer = co_await client.send(keyed_request(
      syncthing, http::Method::post, "/rest/db/scan?folder=" + percent_encode(folder.folder_id)));
  if (!answer) co_return fail(answer.error());
  if (answer->ok()) co_return Status{};
  co_return fail("rescan_failed_" + http::status_text(answer->status));
}

// Takes the list once and deletes folder by folder. The first refused removal ends the call with
// the earlier ones already gone; a later call reads a fresh list and goes on with what is left.
asio::awaitable<Status> remove_all_folders(OurSyncthing syncthing) {
  http::Client client(syncthing.runtime);
  auto answer = co_await client.send(keyed_request(syncthing, http::Method::get, "/rest/config/folders"));
  if (!answer) co_return fail(answer.error());
  const auto folders = parse_json(answer->body);
  if (!folders) co_return fail(std::string(http::decode_error));
  if (!folders->is_array()) co_return Status{};
  for (const auto& folder : *folders) {
    // An element that is not an object gets end() here, so the next line covers it and a missing
    // "id" with one comparison. Both iterators must come from the same element, as the library
    // throws on comparing iterators of different values.
    const auto id = folder.is_object() ? folder.find("id") : folder.end();
    if (id == folder.end() || !id->is_string()) continue;
    auto removal = keyed_request(syncthing, http::Method::del,
                                 "/rest/config/folders/" + percent_encode(id->get<std::string>()));
    if (auto removed = co_await change_config(client, std::move(removal)); !removed) co_return removed;
  }
  co_return Status{};
}

// Best effort: the answer and any failure are dropped, so a caller that must know whether the
// folder is gone has to ask separately.
asio::awaitable<void> remove_folder(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  co_await client.send(keyed_request(syncthing, http::Method::del,
                                     "/rest/config/folders/" + percent_encode(folder.folder_id)));
}

namespace {

// Takes references, which is sound because pause_device and resume_device keep the values in their
// own frames and await this before they finish.
asio::awaitable<Status> set_device_paused(const OurSyncthing& syncthing, const OurFolder& folder,
                                          bool paused) {
  http::Client client(syncthing.runtime);
  auto r = keyed_request(syncthing, http::Method::patch,
                         "/rest/config/devices/" + percent_encode(folder.server_device_id));
  // PATCH changes only the fields it names, so the device's addresses and name stay; a PUT of this
  // small body would replace the whole device.
  r.json = json{{"paused", paused}}.dump();
  co_return co_await change_config(client, std::move(r));
}

}  // namespace

asio::awaitable<Status> pause_device(OurSyncthing syncthing, OurFolder folder) {
  co_return co_await set_device_paused(syncthing, folder, true);
}

asio::awaitable<Status> resume_device(OurSyncthing syncthing, OurFolder folder) {
  co_return co_await set_device_paused(syncthing, folder, false);
}

// False covers a JSON answer without a boolean "paused" too. A status outside 200-299, as for a
// device Syncthing does not know, is an error and not reported as running.
asio::awaitable<Result<bool>> device_paused(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  auto answer = co_await client.send(keyed_request(
      syncthing, http::Method::get, "/rest/config/devices/" + percent_encode(folder.server_device_id)));
  if (!answer) co_return fail(answer.error());
  if (!answer->ok()) co_return fail("syncthing answered " + http::status_text(answer->status));
  const auto device = parse_json(answer->body);
  if (!device) co_return fail(std::string(http::decode_error));
  if (!device->is_object()) co_return false;
  const auto paused = device->find("paused");
  co_return paused != device->end() && paused->is_boolean() && paused->get<bool>();
}

}  // namespace pelmor::syncthing

namespace pelmor::syncthing {

// `type` is passed on unchecked, so an unknown word is Syncthing's to judge. It must be valid
// UTF-8, because dump() in its default mode throws on anything else. Other folder settings are
// kept, as this is a PATCH.
asio::awaitable<Status> set_folder_type(OurSyncthing syncthing, OurFolder folder, std::string type) {
  http::Client client(syncthing.runtime);
  auto r = keyed_request(syncthing, http::Method::patch, "/rest/config/folders/" + percent_encode(folder.folder_id));
  r.json = json{{"type", type}}.dump();
  co_return co_await change_config(client, std::move(r));
}

// An empty string means that the answer held no type as text; a request that failed or was refused
// is an error instead, so the two can be told apart.
asio::awaitable<Result<std::string>> folder_type(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  auto answer = co_await client.send(
      keyed_request(syncthing, http::Method::get, "/rest/config/folders/" + percent_encode(folder.folder_id)));
  if (!answer) co_return fail(answer.error());
  if (!answer->ok()) co_return fail("syncthing answered " + http::status_text(answer->status));
  const auto config = parse_json(answer->body);
  if (!config) co_return fail(std::string(http::decode_error));
  if (!config->is_object()) co_return std::string();
  const auto type = config->find("type");
  co_return type != config->end() && type->is_string() ? type->get<std::string>() : std::string();
}

asio::awaitable<Status> scan_folder_until_done(OurSyncthing syncthing, OurFolder folder,
                                               std::chrono::seconds limit) {
  http::Client client(syncthing.runtime);
  auto r = keyed_request(syncthing, http::Method::post, "/rest/db/scan?folder=" + percent_encode(folder.folder_id));
  // Syncthing answers a scan request when the scan is over, so this limit bounds the whole scan.
  // When it passes, the call fails, which does not show that the scan has stopped.
  r.timeout = limit;
  auto answer = co_await client.send(std::move(r));
  if (!answer) co_return fail(answer.error());
  if (answer->ok()) co_return Status{};
  co_return fail("rescan_failed_" + http::status_text(answer->status));
}

// Asks Syncthing to undo the local changes a receive-only folder holds. Success reflects the HTTP
// status alone; held_changes shows what is still held.
asio::awaitable<Status> revert_folder(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  auto answer = co_await client.send(keyed_request(
      syncthing, http::Method::post, "/rest/db/revert?folder=" + percent_encode(folder.folder_id)));
  if (!answer) co_return fail(answer.error());
  if (answer->ok()) co_return Status{};
  co_return fail("revert_failed_" + http::status_text(answer->status));
}

// Condenses a folder's status into the changes a receive-only folder holds back. Syncthing's
// deletion counter mixes files and directories, so the number of deleted files is an estimate
// worked out from the directory totals.
HeldChanges read_held_changes(const json& status) {
  HeldChanges held;
  if (status.is_object()) {
    const auto state = status.find("state");
    if (state != status.end() && state->is_string()) held.state = state->get<std::string>();
  }
  held.deleted = counter(status, "receiveOnlyChangedDeletes");
  // Syncthing counts deleted directories among the deletions; a receive-only
  // folder's global state keeps them, so the directories missing here are
  // those (never more: one added here only lowers the estimate).
  const std::int64_t directories_gone =
      std::max<std::int64_t>(0, counter(status, "globalDirectories") - counter(status, "localDirectories"));
  // With 12 deletions, 40 global and 37 local directories, 3 directories are gone and 9 files
  // remain. With 45 local directories the difference is clamped to 0 and all 12 count as files;
  // the outer clamp keeps the result from going below 0 when more directories are missing than
  // deletions were counted.
  held.deleted_files = std::max<std::int64_t>(0, held.deleted - directories_gone);
  held.changed = counter(status, "receiveOnlyChangedFiles");
  held.need_files = counter(status, "needFiles");
  return held;
}

// A refused request fails before its body is read, because an error body would otherwise decode to
// zero counters and look like a folder without held changes.
asio::awaitable<Result<HeldChanges>> held_changes(OurSyncthing syncthing, OurFolder folder) {
  http::Client client(syncthing.runtime);
  auto answer = co_await client.send(keyed_request(
      syncthing, http::Method::get, "/rest/db/status?folder=" + percent_encode(folder.folder_id)));
  if (!answer) co_return fail(answer.error());
  if (!answer->ok()) co_return fail("syncthing answered " + http::status_text(answer->status));
  const auto status = parse_json(answer->body);
  if (!status) co_return fail(std::string(http::decode_error));
  co_return read_held_changes(*status);
}

// Decodes one page of the list. Entries that are not objects or have no usable name are left out,
// since a change is of no use without its path; a missing "deleted" or "type" merely leaves that
// flag false.
std::vector<LocalChange> read_local_changes(const json& page) {
  std::vector<LocalChange> changes;
  if (!page.is_object()) return changes;
  const auto files = page.find("files");
  if (files == page.end() || !files->is_array()) return changes;
  for (const auto& file : *files) {
    if (!file.is_object()) continue;
    const auto name = file.find("name");
    if (name == file.end() || !name->is_string() || name->get<std::string>().empty()) continue;
    LocalChange change{name->get<std::string>()};
    const auto deleted = file.find("deleted");
    change.deleted = deleted != file.end() && deleted->is_boolean() && deleted->get<bool>();
    // Syncthing writes the type as a name ("FILE_INFO_TYPE_DIRECTORY") or
    // as its number (1).
    const auto type = file.find("type");
    if (type != file.end()) {
      // For text, containing "DIRECTORY" is enough, so the prefix does not matter; for numbers
      // only 1 counts.
      change.directory = (type->is_string() && type->get<std::string>().find("DIRECTORY") != std::string::npos) ||
                         (type->is_number_integer() && type->get<int>() == 1);
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

// Collects all pages into one list, or fails as a whole: an error on a later page discards what
// earlier pages gave, so a caller never takes a partial list for a full one.
asio::awaitable<Result<std::vector<LocalChange>>> local_changes(OurSyncthing syncthing, OurFolder folder) {
  constexpr int per_page = 1000;
  http::Client client(syncthing.runtime);
  std::vector<LocalChange> all;
  // Pages are numbered from 1, and the loop has no upper bound of its own; a page that is not full
  // ends it.
  for (int page = 1;; ++page) {
    auto r = keyed_request(syncthing, http::Method::get,
                           "/rest/db/localchanged?folder=" + percent_encode(folder.folder_id) +
                               "&page=" + std::to_string(page) + "&perpage=" + std::to_string(per_page));
    r.timeout = std::chrono::seconds(60);
    auto answer = co_await client.send(std::move(r));
    if (!answer) co_return fail(answer.error());
    if (!answer->ok()) co_return fail("syncthing answered " + http::status_text(answer->status));
    const auto body = parse_json(answer->body);
    if (!body) co_return fail(std::string(http::decode_error));
    auto changes = read_local_changes(*body);
    // 2500 well-formed changes arrive as 1000, 1000 and 500, and the third page ends the loop.
    // With exactly 2000 the second page is still full, so a third request is made and its empty
    // page ends it. The size has to be taken before the entries are moved out.
    const bool last = changes.size() < static_cast<std::size_t>(per_page);
    std::move(changes.begin(), changes.end(), std::back_inserter(all));
    if (last) break;
  }
  co_return all;
}

}  // namespace pelmor::syncthing
