/*
 * Reads and writes the configuration record as JSON in config.json under config_dir(). Loading is
 * all or nothing: one missing or mistyped field rejects the whole record, and the caller gets a
 * default LocalConfig. Saving turns the record into text first, then, under a process-wide lock,
 * writes a temporary file and renames it over the target, so a reader finds either the old record
 * or the new one, whole.
 */
#include "creds/config_file.h"

#include "util/json_text.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

namespace pelmor {

nlohmann::ordered_json to_ordered_json(const LocalConfig& config);  // local_config.cpp

namespace {

namespace fs = std::filesystem;

// Saves never overlap within the process: each one renames its own
// temporary file, and the lock keeps the last writer's record on disk.
std::mutex save_mutex;

// A temporary file beside the target, removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // Covers the early error returns of write_atomically: the descriptor is closed, then the
  // unfinished file is removed. After commit() the temporary name no longer exists, so nothing is
  // unlinked.
  ~TempFile() {
    fd_.reset();
    if (!committed_) unlink(path_.c_str());
  }
  bool open() {
    // mkstemp replaces the XXXXXX inside path_ itself, so path() names the real file only after
    // this call.
    fd_.reset(mkstemp(path_.data()));
    return static_cast<bool>(fd_);
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  int close_fd() { return fd_.close(); }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

Status write_atomically(const fs::path& target, std::string_view text) {
  // The temporary file sits in the target's own directory because rename cannot move a file across
  // filesystems.
  TempFile temp((target.parent_path() / ".config.json.XXXXXX").string());
  if (!temp.open()) return fail(os_error_text(errno));
  // The record holds the Syncthing API key, so only the owner may read or write the file.
  if (fchmod(temp.fd(), 0600) != 0) return fail(os_error_text(errno));
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the data: if 60 of 100 bytes go out, data advances by 60 and
    // the loop runs again for the other 40.
    ssize_t written = write(temp.fd(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave config.json
  // pointing at incomplete content.
  if (fsync(temp.fd()) != 0) return fail(os_error_text(errno));
  if (temp.close_fd() != 0) return fail(os_error_text(errno));
  if (rename(temp.path().c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  temp.commit();
  return {};
}

}  // namespace

std::optional<LocalConfig> parse_config_text(std::string_view text) {
  using json = nlohmann::json;
  bool duplicate = false;
  std::set<std::string> seen;
  // The stock parser keeps the last of two equal keys; a record with a key
  // given twice is not a record we wrote, so it is refused.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means the keys of the outermost object. With {"enrolled":true,"enrolled":false} the
    // second insert fails and the record is refused.
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  json value = parse_json_text(text, watch);
  if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;

  LocalConfig config;
  auto text_field = [&](const char* key, std::string& out) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto enrolled = value.find("enrolled");
  if (enrolled == value.end() || !enrolled->is_boolean()) return std::nullopt;
  config.enrolled = enrolled->get<bool>();

  auto device_id = value.find("device_id");
  if (device_id == value.end()) return std::nullopt;
  // The library also counts unsigned values as integers, so this case comes first. It refuses
  // 9223372036854775808, one above INT64_MAX, which would not fit the signed field; negative
  // numbers take the next branch, and fractions such as 1.5 are refused.
  if (device_id->is_number_unsigned()) {
    if (device_id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    config.device_id = static_cast<std::int64_t>(device_id->get<std::uint64_t>());
  } else if (device_id->is_number_integer()) {
    config.device_id = device_id->get<std::int64_t>();
  } else {
    return std::nullopt;
  }

  auto addresses = value.find("server_addresses");
  if (addresses == value.end() || !addresses->is_array()) return std::nullopt;
  for (const auto& address : *addresses) {
    if (!address.is_string()) return std::nullopt;
    config.server_addresses.push_back(address.get<std::string>());
  }

  if (!text_field("sync_folder_path", config.sync_folder_path) ||
      !text_field("device_name", config.device_name) || !text_field("folder_id", config.folder_id) ||
      !text_field("server_device_id", config.server_device_id) ||
      !text_field("syncthing_api_key", config.syncthing_api_key)) {
    return std::nullopt;
  }
  return config;
}

// Reports no error: an absent, unreadable or malformed file gives the same default record.
LocalConfig load_config() {
  auto dir = config_dir();
  if (!dir) return {};
  std::ifstream in(*dir / "config.json", std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  // The parser refuses invalid UTF-8 inside strings; outside them any stray
  // byte is a syntax error, so the whole text is checked on the way.
  return parse_config_text(text).value_or(LocalConfig{});
}

// dump throws on invalid UTF-8 in a string. Catching it here makes save_config fail before the
// existing file is touched.
Result<std::string> config_file_text(const LocalConfig& config) {
  try {
    return to_ordered_json(config).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

Status save_config(const LocalConfig& config) {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  auto text = config_file_text(config);
  if (!text) return fail(text.error());
  std::lock_guard lock(save_mutex);
  return write_atomically(*dir / "config.json", *text);
}

}  // namespace pelmor
