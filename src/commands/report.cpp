// "report_issue": the user's problem report, with a few diagnostics.
#include "commands/command_bodies.h"

#include "cloud/cloud.h"
#include "creds/token_store.h"
#include "syncthing/rest_client.h"

#include <settings/settings.h>

namespace pelmor::commands {

// Builds the object from values already read, so it does no I/O itself. Without a status, the
// three fields taken from it are null, which keeps "not known" apart from a real value: need_files
// 0 is a count, null is no answer.
std::string diagnostics_text(const LocalConfig& config,
                             const std::optional<syncthing::FolderStatus>& status) {
  // Keys in byte order; never the token, the API key or a path.
  nlohmann::ordered_json diagnostics;
  diagnostics["app_version"] = settings::version;
  diagnostics["connected"] = status ? nlohmann::ordered_json(status->connected) : nullptr;
  diagnostics["device_name"] = config.device_name;
  diagnostics["has_folder"] = !config.sync_folder_path.empty();
  diagnostics["need_files"] = status ? nlohmann::ordered_json(status->need_files) : nullptr;
  diagnostics["os"] = "linux";
  diagnostics["sync_state"] = status ? nlohmann::ordered_json(status->state) : nullptr;
  // With the replace handler, invalid UTF-8 in the device name or state becomes U+FFFD; the
  // default handler would throw and lose the report.
  return diagnostics.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task<Result<std::string>> report_issue(Context& context, Args args) {
  // The reference stays valid across the suspensions below because args is held by value in the
  // coroutine's frame.
  const std::string& message = args[0];
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled) co_return fail("not_logged_in");
  auto read_token = [] { return load_agent_token(); };
  // The token is loaded through run_blocking, and before the status, so a missing token ends the
  // command without asking Syncthing anything.
  auto token = co_await context.runtime.run_blocking(read_token);
  if (!token) co_return fail("no_agent_token");

  std::optional<syncthing::FolderStatus> status;
  if (!config.sync_folder_path.empty()) {
    // A Syncthing that does not answer only empties the status values.
    const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
    const syncthing::OurFolder folder = syncthing::our_folder(config);
    if (auto read = co_await syncthing::folder_status(ours, folder)) {
      status = std::move(*read);
    }
  }

  auto sent = co_await cloud::send_report(context.runtime, context.server_url, std::move(*token), message,
                                          diagnostics_text(config, status));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands
