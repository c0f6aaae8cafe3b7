#include "shell/display_environment.h"

#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace pelmor::shell {

namespace {

struct Variable {
  const char* name;
  const char* ours;
  // Set before any thread exists, read once on the main thread.
  std::optional<std::string> users = std::nullopt;
};

// The theme is a resource of the agent's own (src/shell/resident_theme.css),
// found by GTK under its themes' resource path.
std::array<Variable, 2> variables = {{{"GDK_GL", "disable"}, {"GTK_THEME", "PelmorResident"}}};
bool changed = false;

}  // namespace

void use_resident_display_environment() {
  for (auto& variable : variables) {
    if (const char* own = std::getenv(variable.name)) variable.users = own;
    setenv(variable.name, variable.ours, 1);
  }
  changed = true;
}

void give_back_display_environment() {
  if (!std::exchange(changed, false)) return;
  for (const auto& variable : variables) {
    if (variable.users)
      setenv(variable.name, variable.users->c_str(), 1);
    else
      unsetenv(variable.name);
  }
}

void load_desktop_theme() {
  // GTK looks the theme up again, now without GTK_THEME: the desktop's.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_notify(G_OBJECT(settings), "gtk-theme-name");
}

}  // namespace pelmor::shell
