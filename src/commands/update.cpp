// "check_for_update" and "install_update": the page's offer of a new version
// and its installation. The offer waits in AppState's pending_update between
// the two; install_update always empties the slot, so a failed attempt needs
// a new check.
#include "commands/command_bodies.h"

#include "update/install.h"
#include "update/updater.h"
#include "util/program_file.h"

#include <settings/settings.h>

#include <nlohmann/json.hpp>

namespace pelmor::commands {

Task<Result<std::string>> check_for_update(Context& context, Args) {
  auto updater = update::Updater::make(update::agent_settings(context.server_url));
  if (!updater) co_return fail(updater.error());
  auto offer = co_await updater->check(context.runtime);
  if (!offer) co_return fail(offer.error());
  // No update due: an offer kept by an earlier check stays.
  if (!*offer) co_return std::string(null_answer);
  nlohmann::ordered_json info;
  info["version"] = (*offer)->version;
  info["notes"] = (*offer)->notes.value_or("");
  context.state.pending_update.replace(std::move(*offer));
  co_return info.dump();
}

Task<Result<std::string>> install_update(Context& context, Args) {
  auto offer = context.state.pending_update.take();
  if (!offer) co_return fail("no_pending_update");
  const std::string_view kind = settings::package_kind;
  // deb and rpm take the package from a sealed memory file, an AppImage from
  // a new file beside the installed one.
  const auto target = kind == "deb" || kind == "rpm" ? std::filesystem::path() : installed_program(kind);
  auto package = co_await update::download(
      context.runtime, *offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}, target);
  if (!package) co_return fail(package.error());
  if (auto installed = update::install(std::move(*package), kind, target); !installed) {
    co_return fail(installed.error());
  }
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands
