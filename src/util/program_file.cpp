#include "util/program_file.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmor {

namespace fs = std::filesystem;

fs::path program_file() {
  std::error_code ec;
  std::string text = fs::read_symlink("/proc/self/exe", ec).string();
  // The kernel marks a program file that was replaced or removed since the start.
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return text;
}

fs::path trusted_program(std::string_view package_kind, const char* appimage, const char* appdir,
                         const fs::path& exe) {
  if (package_kind != "appimage" || appimage == nullptr || appimage[0] != '/' || appdir == nullptr ||
      appdir[0] != '/' || exe.empty()) {
    return exe;
  }
  // Whole components, after resolving links: /tmp/.mount_ab is not inside
  // /tmp/.mount_a, and no "/.." leads out.
  std::error_code ec;
  const fs::path image = fs::canonical(appdir, ec);
  if (ec) return exe;
  const fs::path program = fs::weakly_canonical(exe, ec);
  if (ec) return exe;
  auto [image_end, program_at] = std::mismatch(image.begin(), image.end(), program.begin(), program.end());
  if (image_end != image.end() || program_at == program.end()) return exe;
  return appimage;
}

fs::path installed_program(std::string_view package_kind) {
  return trusted_program(package_kind, std::getenv("APPIMAGE"), std::getenv("APPDIR"), program_file());
}

}  // namespace pelmor
