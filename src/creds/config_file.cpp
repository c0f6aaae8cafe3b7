#include "creds/config_file.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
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

constexpr std::string_view config_dir_unavailable = "config_dir_unavailable";

// Creates `dir` and its missing parents (0777 before the umask).
Status make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

// Saves never overlap within the process: each one renames its own
// temporary file, and the lock keeps the last writer's record on disk.
std::mutex save_mutex;

class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(path_.c_str());
  }
  int open() {
    fd_ = mkstemp(path_.data());
    return fd_;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close_fd() {
    int result = close(fd_);
    fd_ = -1;
    return result;
  }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

Status write_atomically(const fs::path& target, std::string_view text) {
  TempFile temp((target.parent_path() / ".config.json.XXXXXX").string());
  if (temp.open() < 0) return fail(os_error_text(errno));
  if (fchmod(temp.fd(), 0600) != 0) return fail(os_error_text(errno));
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(temp.fd(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (fsync(temp.fd()) != 0) return fail(os_error_text(errno));
  if (temp.close_fd() != 0) return fail(os_error_text(errno));
  if (rename(temp.path().c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  temp.commit();
  return {};
}

}  // namespace

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<fs::path> config_dir() {
  auto home = home_directory();
  if (!home) return fail(std::string(config_dir_unavailable));
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    base = fs::path(*home) / ".config";
  }
  fs::path dir = base / "pelmor-connect";
  if (auto created = make_directories(dir); !created) return fail(created.error());
  return dir;
}

Result<fs::path> syncthing_home_dir() {
  auto dir = config_dir();
  if (!dir) return dir;
  fs::path home = *dir / "syncthing";
  if (auto created = make_directories(home); !created) return fail(created.error());
  return home;
}

namespace {

// Strict reading: every key exactly once, exact types, nothing after the
// object; unknown keys are skipped. Nothing when the text is not a record.
std::optional<LocalConfig> parse_config_text(std::string_view text) {
  using json = nlohmann::json;
  bool duplicate = false;
  std::set<std::string> seen;
  // The stock parser keeps the last of two equal keys; a record with a key
  // given twice is not a record we wrote, so it is refused.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, false);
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

}  // namespace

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
