/*
 * Carries out the three calls that enroll a device and reads their JSON answers. Each call builds
 * one request, passes on the client's error if no answer came, judges the status, and only then
 * gives the body to its reader, so a refusal is reported by its status and not as unreadable JSON.
 * login_and_enroll chains the calls on one client, each answer feeding the next request. The
 * readers do no I/O and keep nothing between calls. The enrollment answer is read more strictly
 * than the other two: DuplicateWatch follows its parsing and a repeated member fails it.
 */
#include "cloud/cloud.h"

#include "util/json_text.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace pelmor::cloud {
namespace {

using nlohmann::json;

// The query asks for JSON because read_app_password can read nothing else.
constexpr std::string_view app_password_path = "/app/ocs/v2.php/core/getapppassword?format=json";

// nlohmann keeps the last of two equal keys without a word; this callback
// notices when one of our members comes twice, in the answer itself or in
// its "syncthing" object. Keys elsewhere are none of our business.
class DuplicateWatch {
 public:
  // Set once and never cleared, like the frames below, so each parse needs a watch of its own.
  bool found = false;

  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        const bool top = frames_.empty();
        // An object is the provisioning one only when it opens directly inside the outermost
        // object, right after the key "syncthing". The same key deeper down, or inside an outer
        // array, gets no member list and is not watched.
        const bool provisioning = frames_.size() == 1 && frames_.back().object && last_key_ == "syncthing";
        frames_.push_back({true, top ? &top_members : provisioning ? &provisioning_members : nullptr, {}});
        break;
      }
      case json::parse_event_t::array_start:
        frames_.push_back({false, nullptr, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      // A key arrives only inside an open object, so there is a frame to look at. In
      // {"syncthing":{"folder_id":"a","folder_id":"b"}} the second "folder_id" finds itself in
      // `seen`, the insert reports false and `found` is set. A repeated unknown key is never
      // inserted and passes.
      case json::parse_event_t::key: {
        last_key_ = parsed.get<std::string>();
        auto& frame = frames_.back();
        if (frame.members && frame.members->contains(last_key_) && !frame.seen.insert(last_key_).second) {
          found = true;
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    // True keeps the element; false would make the parser drop it from the result.
    return true;
  }

 private:
  // One open object or array. `members` is null where keys are not watched; `seen` is per object,
  // so "device_id" at the top and another in a nested object do not clash.
  struct Frame {
    bool object;
    const std::set<std::string, std::less<>>* members;
    std::set<std::string> seen;
  };
  inline static const std::set<std::string, std::less<>> top_members = {
      "server_url", "device_id", "device_name", "agent_token", "sync_folder", "syncthing"};
  inline static const std::set<std::string, std::less<>> provisioning_members = {
      "folder_id", "server_device_id", "server_addresses"};
  std::vector<Frame> frames_;
  std::string last_key_;
};

// `out` is written only on success. An empty string counts as present.
bool read_text(const json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_int64(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  // The parser stores non-negative whole numbers as unsigned, and is_number_integer is true for
  // those too, so the range test has to come first. 9223372036854775807 is accepted; one more is
  // refused here instead of turning negative in the cast.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;  // floats, 1e3, texts, null
  out = it->get<std::int64_t>();
  return true;
}

// A failure may leave `out` half filled, and addresses are appended, so the caller passes a fresh
// object and drops it on false. An empty address list is accepted.
bool read_provisioning(const json& object, SyncthingProvisioning& out) {
  if (!object.is_object()) return false;
  if (!read_text(object, "folder_id", out.folder_id) ||
      !read_text(object, "server_device_id", out.server_device_id)) {
    return false;
  }
  const auto addresses = object.find("server_addresses");
  if (addresses == object.end() || !addresses->is_array()) return false;
  for (const auto& address : *addresses) {
    if (!address.is_string()) return false;
    out.server_addresses.push_back(address.get<std::string>());
  }
  return true;
}

// The value at /ocs/data/apppassword when it is a JSON string.
std::optional<std::string> app_password_in(const json& answer) {
  const json* node = &answer;
  for (const char* key : {"ocs", "data", "apppassword"}) {
    // Each step needs an object to descend into: {"ocs":{"data":[]}} stops at the array and gives
    // nullopt, not an exception.
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

}  // namespace

// Adds no slash itself, so `path` must begin with one: a base ending in "//" and "/connect/enroll"
// meet with a single slash.
std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

Result<EnrollResult> parse_enroll_result(std::string_view text) {
  DuplicateWatch duplicates;
  // std::ref lets the parser report into this very object; a copied callback would keep `found` to
  // itself.
  const json answer = parse_json_text(text, std::ref(duplicates));
  EnrollResult result;
  // The order matters. The reads need an object, and operator[] on a const json must not be given
  // a missing key, so contains("syncthing") comes before it.
  if (answer.is_discarded() || duplicates.found || !answer.is_object() ||
      !read_text(answer, "server_url", result.server_url) ||
      !read_int64(answer, "device_id", result.device_id) ||
      !read_text(answer, "device_name", result.device_name) ||
      !read_text(answer, "agent_token", result.agent_token) ||
      !read_text(answer, "sync_folder", result.sync_folder) || !answer.contains("syncthing") ||
      !read_provisioning(answer["syncthing"], result.syncthing)) {
    return fail(std::string(http::decode_error));
  }
  return result;
}

Result<std::string> read_app_password(std::string_view body) {
  const json answer = parse_json_text(body);
  if (answer.is_discarded()) return fail(std::string(http::decode_error));
  auto app_password = app_password_in(answer);
  if (!app_password) return fail("no_apppassword");
  return std::move(*app_password);
}

Result<std::string> read_code(std::string_view body) {
  const json answer = parse_json_text(body);
  if (answer.is_discarded()) return fail(std::string(http::decode_error));
  std::string code;
  // Valid JSON of another shape, such as an array, counts as a missing code, not as a decoding
  // error.
  if (!answer.is_object() || !read_text(answer, "code", code)) return fail("no_code");
  return code;
}

boost::asio::awaitable<Result<std::string>> get_app_password(http::Client& client, std::string base_url,
                                                             std::string username, std::string password) {
  http::Request request{
      .method = http::Method::get,
      .url = endpoint_url(base_url, app_password_path),
      .headers = {{"OCS-APIRequest", "true"}, {"Accept", "application/json"}},
      .basic_auth = std::pair{std::move(username), std::move(password)},
      .timeout = call_time_limit(),
  };
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  if (!answer->ok()) co_return fail("login_failed_" + http::status_text(answer->status));
  co_return read_app_password(answer->body);
}

boost::asio::awaitable<Result<std::string>> create_code(http::Client& client, std::string base_url,
                                                        std::string username, std::string app_password,
                                                        std::string device_name, std::string os) {
  http::Request request{
      .method = http::Method::post,
      .url = endpoint_url(base_url, "/connect/create-code"),
      .basic_auth = std::pair{std::move(username), std::move(app_password)},
      .form = http::Fields{{"name", std::move(device_name)}, {"os", std::move(os)}},
      .timeout = call_time_limit(),
  };
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  if (!answer->ok()) co_return fail("create_code_failed_" + http::status_text(answer->status));
  co_return read_code(answer->body);
}

boost::asio::awaitable<Result<EnrollResult>> redeem(http::Client& client, std::string base_url,
                                                    std::string code, std::string device_name, std::string os,
                                                    std::string syncthing_device_id) {
  http::Request request{
      .method = http::Method::post,
      .url = endpoint_url(base_url, "/connect/enroll"),
      .form = http::Fields{{"code", std::move(code)},
                           {"device_name", std::move(device_name)},
                           {"os", std::move(os)},
                           {"syncthing_device_id", std::move(syncthing_device_id)}},
      .timeout = call_time_limit(),
      // A refusal whose body broke off is still shown with its status.
      .keep_status_on_broken_body = true,
  };
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(std::move(answer.error()));
  if (!answer->ok()) {
    // When the body broke off, the server's text is left empty and the message ends after the
    // colon and space, so a partial text is never shown as the whole reason.
    const std::string text = answer->body_error ? std::string() : answer->text();
    co_return fail("enroll_failed_" + http::status_text(answer->status) + ": " + text);
  }
  // With a good status the broken body is fatal: without this check the fragment would go to
  // parse_enroll_result and its cause would be lost.
  if (answer->body_error) co_return fail(std::move(*answer->body_error));
  co_return parse_enroll_result(answer->body);
}

boost::asio::awaitable<Result<EnrollResult>> login_and_enroll(Runtime& runtime, std::string base_url,
                                                              std::string username, std::string password,
                                                              std::string device_name, std::string os,
                                                              std::string syncthing_device_id) {
  // The calls hold this client by reference; it lives in this frame until the last of them is
  // done.
  http::Client client(runtime);
  // The password is moved away, as only this call needs it. Values that a later call still needs
  // are copied, and each is moved at its last use; moving device_name or os earlier would leave
  // redeem with unspecified text.
  auto app_password = co_await get_app_password(client, base_url, username, std::move(password));
  if (!app_password) co_return fail(std::move(app_password.error()));
  auto code =
      co_await create_code(client, base_url, std::move(username), std::move(*app_password), device_name, os);
  if (!code) co_return fail(std::move(code.error()));
  co_return co_await redeem(client, base_url, std::move(*code), std::move(device_name), std::move(os),
                            std::move(syncthing_device_id));
}

}  // namespace pelmor::cloud
