#include "shell/display_environment.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace pelmor::shell {

namespace {
constexpr const char* gdk_gl = "GDK_GL";
// Set before any thread exists, read once on the main thread.
std::optional<std::string> users_gdk_gl;
bool turned_off = false;
}  // namespace

void turn_off_gdk_gl() {
  if (const char* own = std::getenv(gdk_gl)) users_gdk_gl = own;
  setenv(gdk_gl, "disable", 1);
  turned_off = true;
}

void give_back_gdk_gl() {
  if (!std::exchange(turned_off, false)) return;
  if (users_gdk_gl)
    setenv(gdk_gl, users_gdk_gl->c_str(), 1);
  else
    unsetenv(gdk_gl);
}

}  // namespace pelmor::shell
