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
  auto bytes = co_await update::download(
      context.runtime, *offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!bytes) co_return fail(bytes.error());
  if (auto installed = update::install(*bytes, settings::package_kind, installed_program());
      !installed) {
    co_return fail(installed.error());
  }
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands
