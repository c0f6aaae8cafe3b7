#include "window/process_environment.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::window {

namespace {
// Names libglvnd reads for its EGL vendor list; an empty list means no EGL.
constexpr const char* egl_vendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
// The user's own value, given back once the web context exists.
std::optional<std::string> saved_egl_vendors;
}  // namespace

void use_lean_process_environment() {
  if (webkit_defaults_requested()) return;
  // Mesa's GL driver pulls in LLVM (about 10 MB of relocated pages per
  // process); with GTK's GL and the UI's EGL off, only the web process loads it.
  setenv("GDK_GL", "disable", 1);
  if (const char* own = std::getenv(egl_vendors)) saved_egl_vendors = own;
  setenv(egl_vendors, "/dev/null", 1);
  // The web process inherits this: a page this small runs as fast in the
  // interpreter, and the JIT's threads and code memory cost 4 MB.
  setenv("JSC_useJIT", "0", 1);
}

void give_back_environment() {
  if (webkit_defaults_requested()) return;
  // The UI has tried EGL by now and paints in software.
  if (saved_egl_vendors)
    setenv(egl_vendors, saved_egl_vendors->c_str(), 1);
  else
    unsetenv(egl_vendors);
}

bool webkit_defaults_requested() {
#ifdef PELMOR_AUTOMATION
  const char* value = std::getenv("PELMOR_WEBKIT_DEFAULTS");
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

}  // namespace pelmor::window
