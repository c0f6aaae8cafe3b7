// The one synchronised folder: choosing it, sharing it, opening it.
#include "commands/command_bodies.h"

#include "creds/config_file.h"
#include "session/deletion_hold.h"
#include "session/network_pause.h"
#include "syncthing/rest_client.h"
#include "util/user_dirs.h"

#include <glib.h>
#include <sys/stat.h>

#include <memory>

namespace pelmor::commands {
namespace {

// The path's components with empty and "." ones dropped; ".." is kept and
// nothing is resolved. The leading "/" counts as a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

template <class T>
using GPtr = std::unique_ptr<T, decltype(&g_free)>;

}  // namespace

std::optional<std::string_view> reject_reason(const std::string& path) {
  // No file name holds a NUL, and the system would read the path only up to
  // it: such a path names no directory.
  if (path.find('\0') != std::string::npos) return "not_a_directory";
  struct stat info{};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "not_a_directory";
  if (auto home = home_directory(); home && components(path) == components(*home)) {
    return "home_root_not_allowed";
  }
  auto parts = components(path);
  if (!parts.empty() && parts.back() == ".git") return "git_folder_not_allowed";
  return std::nullopt;
}

namespace {

// The page's answer for what the picker gave: the folder's path, or null.
std::string chosen_folder_answer(const std::optional<std::string>& uri) {
  // GLib reads the URI as a C string; one holding a NUL is not a URI.
  if (!uri || uri->find('\0') != std::string::npos) return std::string(null_answer);
  gchar* host = nullptr;
  GError* error = nullptr;
  GPtr<gchar> filename(g_filename_from_uri(uri->c_str(), &host, &error), &g_free);
  GPtr<gchar> host_owner(host, &g_free);
  if (error) g_error_free(error);
  if (!filename || (host != nullptr && *host != '\0' && std::string_view(host) != "localhost")) {
    return std::string(null_answer);
  }
  GPtr<gchar> text(g_utf8_make_valid(filename.get(), -1), &g_free);
  std::string path(text.get());
  if (reject_reason(path)) return std::string(null_answer);
  return nlohmann::json(path).dump();
}

}  // namespace

void choose_sync_folder(Context& context, Args, Reply reply) {
  context.desktop.pick_folder(
      [reply = std::move(reply)](std::optional<std::string> uri) { reply(chosen_folder_answer(uri)); });
}

Task<Result<std::string>> set_sync_folder(Context& context, Args args) {
  const std::string& folder_path = args[0];
  if (auto reason = reject_reason(folder_path)) co_return fail(std::string(*reason));

  LocalConfig config = context.state.config.copy();
  if (!config.enrolled) co_return fail("not_logged_in");

  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  auto paired = co_await syncthing::configure_pairing(ours, folder, config.server_addresses, folder_path);
  if (!paired) co_return fail(paired.error());

  config.sync_folder_path = folder_path;
  if (auto saved = save_config(config); !saved) co_return fail(saved.error());
  context.state.config.replace(config);
  // The server's device exists now: a metered network pauses it.
  session::apply_network_pause(context.session());
  // The folder is watched for a mass deletion from now on.
  session::guard_folder(context.session());
  co_return page_form(config);
}

Result<std::string> open_sync_folder(Context& context, Args) {
  const std::string path = context.state.config.copy().sync_folder_path;
  if (path.empty()) return fail("not_ready");
  if (auto opened = context.desktop.open_path(path); !opened) return fail(opened.error());
  return std::string(null_answer);
}

}  // namespace pelmor::commands
