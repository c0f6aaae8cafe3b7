#include "util/program_file.h"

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

fs::path installed_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') {
    return appimage;
  }
  return program_file();
}

}  // namespace pelmor
