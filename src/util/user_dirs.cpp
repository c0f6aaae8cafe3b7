/*
 * Builds each path on the one before it: home, configuration base, the agent's directory,
 * Syncthing's inside that. A failed step ends the chain and its error text reaches the caller
 * unchanged. Only the last two steps create directories.
 */
#include "util/user_dirs.h"

#include "util/os_error.h"

#include "settings/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace pelmor {
namespace {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents (0777 before the umask).
Status make_directories(const fs::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error, so repeated calls succeed.
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; the buffer is then 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // Copied because pw_dir points into buffer, which is gone after the return.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

Result<fs::path> user_config_home() {
  auto home = home_directory();
  // Tested before XDG_CONFIG_HOME is read, so even an absolute path there fails without a home.
  if (!home) return fail("config_dir_unavailable");
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  return fs::path(*home) / ".config";
}

Result<fs::path> config_dir() {
  auto base = user_config_home();
  if (!base) return base;
  fs::path dir = *base / std::string(settings::config_dir_name);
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

}  // namespace pelmor
