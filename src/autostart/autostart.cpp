/*
 * Manages the desktop autostart entry that launches the agent at login. enable() and disable()
 * both locate the file through entry_path(); enable() also has entry_text() build the wanted
 * content, with the program quoted by exec_argument(), and compares it with what is on disk before
 * writing. Nothing is remembered between calls: the file is the only record, including the user's
 * own choice to turn the entry off.
 */
#include "autostart/autostart.h"

#include "util/glib_error.h"
#include "util/os_error.h"
#include "util/user_dirs.h"
#include "util/utf8.h"

#include <settings/settings.h>

#include <glib.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace pelmor::autostart {
namespace {

namespace fs = std::filesystem;

constexpr const char* group = G_KEY_FILE_DESKTOP_GROUP;

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;


// The user turned the entry off in the desktop's settings.
bool turned_off(std::string_view entry) {
  KeyFile file(g_key_file_new());
  // Text that does not parse counts as not turned off, so enable() replaces a damaged entry.
  if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr))
    return false;
  const bool hidden = g_key_file_get_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
  GError* error = nullptr;
  const bool enabled = g_key_file_get_boolean(file.get(), group, "X-GNOME-Autostart-enabled", &error);
  // A missing or malformed key also reads as FALSE but sets the error, so only an explicit false
  // counts as disabled. Hidden needs no such check: its fallback, FALSE, already means not hidden.
  const bool disabled = error == nullptr && !enabled;
  g_clear_error(&error);
  return hidden || disabled;
}

}  // namespace

Result<fs::path> entry_path() {
  auto base = user_config_home();
  if (!base) return base;
  return *base / "autostart" / (std::string(settings::identifier) + ".desktop");
}

// Quotes one argument for an Exec line, so /opt/a$b becomes "/opt/a\$b" and 5% becomes "5%%".
// Invalid UTF-8 or a control character gives nullopt. Bytes from 0x80 up pass unchanged, which the
// cast to unsigned keeps from looking negative.
std::optional<std::string> exec_argument(std::string_view argument) {
  if (!is_utf8(argument)) return std::nullopt;
  std::string quoted = "\"";
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone % would start a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

Result<std::string> entry_text(const fs::path& program) {
  auto exec = exec_argument(program.string());
  // GLib's launcher looks the program up before it turns "%%" back into "%":
  // an entry whose program holds one is never launched.
  const bool has_percent = program.string().find('%') != std::string::npos;
  if (!exec || !program.is_absolute() || has_percent) {
    return fail("the agent's path cannot be written in an autostart entry: " + program.string());
  }
  *exec += ' ';
  *exec += background_flag;

  KeyFile file(g_key_file_new());
  GKeyFile* f = file.get();
  g_key_file_set_string(f, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(f, group, G_KEY_FILE_DESKTOP_KEY_NAME, std::string(settings::window_title).c_str());
  g_key_file_set_string(f, group, G_KEY_FILE_DESKTOP_KEY_COMMENT,
                        "Synchronise ton dossier avec Pelmor Cloud dès l'ouverture de la session");
  g_key_file_set_locale_string(f, group, G_KEY_FILE_DESKTOP_KEY_COMMENT, "en",
                               "Keeps your folder in sync with Pelmor Cloud from login");
  // GLib escapes the value again for the key file: the single backslash put before a $ is stored
  // as two, and reading the key undoes that layer.
  g_key_file_set_string(f, group, G_KEY_FILE_DESKTOP_KEY_EXEC, exec->c_str());
  g_key_file_set_string(f, group, G_KEY_FILE_DESKTOP_KEY_ICON, std::string(settings::identifier).c_str());
  g_key_file_set_boolean(f, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  // Nothing appears at login: no busy cursor waiting for a window.
  g_key_file_set_boolean(f, group, G_KEY_FILE_DESKTOP_KEY_STARTUP_NOTIFY, FALSE);
  g_key_file_set_boolean(f, group, "X-GNOME-Autostart-enabled", TRUE);

  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(f, &length, nullptr), &g_free);
  return std::string(data.get(), length);
}

Status enable(const fs::path& program) {
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto text = entry_text(program);
  if (!text) return fail(text.error());

  gchar* present = nullptr;
  gsize present_length = 0;
  // A file that cannot be read, such as one not there yet, falls through to the write. An
  // identical entry is not rewritten, and one the user turned off stays as it is, even with an
  // outdated program path; both report success.
  if (g_file_get_contents(path->c_str(), &present, &present_length, nullptr)) {
    const std::string_view entry(present, present_length);
    const bool keep = entry == *text || turned_off(entry);
    g_free(present);
    if (keep) return {};
  }

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));
  GError* error = nullptr;
  // A temporary file renamed over the entry: a session that starts meanwhile
  // reads the old entry or the new one, never a part.
  if (!g_file_set_contents_full(
          path->c_str(), text->data(), static_cast<gssize>(text->size()),
          GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0644,
          &error)) {
    return fail(take_error_text(error));
  }
  return {};
}

Status disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // ENOENT and ENOTDIR mean no entry exists at that path, so disabling twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(os_error_text(errno));
  return {};
}

}  // namespace pelmor::autostart
