// "get_sync_status", "force_rescan" and "sync_anyway": the status screen's.
#include "commands/command_bodies.h"

#include "session/deletion_hold.h"
#include "session/network_pause.h"
#include "syncthing/rest_client.h"

namespace pelmor::commands {

Task<Result<std::string>> get_sync_status(Context& context, Args) {
  const LocalConfig config = context.state.config.copy();
  nlohmann::ordered_json answer;
  answer["enrolled"] = config.enrolled;
  answer["has_folder"] = config.enrolled && !config.sync_folder_path.empty();
  if (!config.enrolled || config.sync_folder_path.empty()) co_return answer.dump();
  // Nothing runs until the desktop's keyring yields the token.
  if (context.state.sync_state.waiting_for_keyring()) {
    answer["folder_path"] = config.sync_folder_path;
    answer["waiting_for_keyring"] = true;
    co_return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  auto status = co_await context.status_reads->read(ours, folder);
  if (!status) co_return fail(status.error());
  const std::optional<SyncState> recorded = context.state.sync_state.current();
  // The Syncthing that answered has started again after an end the tray
  // shows, and is not read yet: the screen says what the tray says.
  if (recorded && recorded->phase == SyncPhase::stopped) co_return fail("syncthing_not_ready");
  answer["folder_path"] = config.sync_folder_path;
  answer["state"] = status->state;
  answer["connected"] = status->connected;
  answer["global_bytes"] = status->global_bytes;
  answer["in_sync_bytes"] = status->in_sync_bytes;
  answer["need_bytes"] = status->need_bytes;
  answer["global_files"] = status->global_files;
  answer["in_sync_files"] = status->in_sync_files;
  answer["need_files"] = status->need_files;
  // What the server has of the folder, as the event watcher last recorded
  // it: the folder is safe on the cloud only when its completion is 100.
  // Null while it is not known: the watcher has not read it from the
  // Syncthing running now, or local changes came since (the folder's size
  // it was computed against is not the size just read).
  const bool known = recorded && recorded->server.known && !recorded->server.pending &&
                     recorded->server.global_bytes == status->global_bytes;
  answer["server_completion"] = known ? nlohmann::ordered_json(recorded->server.completion) : nullptr;
  answer["server_need_files"] =
      known ? recorded->server.need_items + recorded->server.need_deletes : std::int64_t{0};
  answer["server_need_bytes"] = known ? recorded->server.need_bytes : std::int64_t{0};
  // Whether the folder's first scan has completed, as the watcher read it
  // (null while it has not read this folder); a folder not scanned is never
  // up to date.
  const bool read = recorded && recorded->phase != SyncPhase::not_set_up;
  answer["scanned"] = read ? nlohmann::ordered_json(recorded->scanned) : nlohmann::ordered_json(nullptr);
  // The agent paused the server's device for a metered network, or for
  // power saving alone.
  const bool agent_pause = context.state.sync_state.agent_pause();
  const bool for_power = context.state.sync_state.agent_pause_for_power();
  answer["paused_metered"] = agent_pause && !for_power;
  answer["paused_power_saver"] = agent_pause && for_power;
  // A mass deletion held here: how many deletions wait for the user's
  // answer (null: none held, or Syncthing did not say).
  const std::optional<std::int64_t> held = co_await session::held_deletions(context.session());
  answer["deletions_held"] = context.state.sync_state.deletion_hold();
  answer["held_deletions"] = held ? nlohmann::ordered_json(*held) : nullptr;
  // The folder itself has gone (unmounted, renamed, its marker deleted).
  answer["folder_missing"] = recorded && recorded->phase == SyncPhase::folder_missing;
  co_return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task<Result<std::string>> force_rescan(Context& context, Args) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled || config.sync_folder_path.empty()) co_return fail("not_ready");
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  const syncthing::OurFolder folder = syncthing::our_folder(config);
  auto rescanned = co_await syncthing::rescan_folder(ours, folder);
  if (!rescanned) co_return fail(rescanned.error());
  co_return std::string(null_answer);
}

void after_wake(const std::shared_ptr<Context>& context) {
  session::beat_now(context->session());
  auto rescan = [](std::shared_ptr<Context> context) -> Task<void> {
    (void)co_await force_rescan(*context, {});
  };
  context->runtime.spawn("rescan after wake", rescan(context));
}

// "confirm_deletions" ("Supprimer aussi sur le serveur"): the held
// deletions go to the server.
Task<Result<std::string>> confirm_deletions(Context& context, Args) {
  if (auto sent = co_await session::confirm_deletions(context.session()); !sent) co_return fail(sent.error());
  co_return std::string(null_answer);
}

// "restore_deletions" ("Restaurer les fichiers"): the held deletions are
// undone from the server's copies; answers once they are back.
Task<Result<std::string>> restore_deletions(Context& context, Args) {
  if (auto restored = co_await session::restore_deletions(context.session()); !restored)
    co_return fail(restored.error());
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands

namespace pelmor::commands {

// "sync_anyway": the user syncs on the metered network all the same, until
// it changes again.
boost::asio::awaitable<Result<std::string>> sync_anyway(Context& context, std::vector<std::string>) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled || config.sync_folder_path.empty()) co_return fail("not_ready");
  session::choose_sync_anyway(context.session());
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands
