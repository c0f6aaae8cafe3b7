// "login" and "disconnect": moving the device between enrolled and not.
#include "commands/command_bodies.h"

#include "cloud/cloud.h"
#include "creds/config_file.h"
#include "creds/token_store.h"
#include "session/deletion_hold.h"
#include "session/network_pause.h"
#include "session/session.h"
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"

namespace pelmor::commands {

Task<Result<std::string>> login(Context& context, Args args) {
  const std::string& username = args[0];
  const std::string& password = args[1];
  const std::string& device_name = args[2];

  // The token must have a place in the store before the cloud enrolls the
  // device: an enrollment whose token cannot be kept here would stay valid
  // there, and the next try would enroll the device a second time.
  auto prepare = [] { return prepare_token_store(); };
  if (auto prepared = co_await context.runtime.run_blocking(prepare); !prepared) co_return fail(prepared.error());

  const session::Context life = context.session();
  const syncthing::OurSyncthing ours{context.runtime, syncthing::new_api_key()};
  // The previous enrollment's heartbeat and Syncthing supervision end here.
  const std::uint64_t generation = session::begin_new_enrollment(life);

  // A Syncthing left by an earlier login that failed (of this run, or of an
  // earlier one) still holds the GUI address with the old key; the new one
  // could never start beside it.
  co_await session::stop_stored_sidecar(life);
  co_await syncthing::stop_syncthing_on_home(context.runtime);

  const session::Started started = co_await session::start_syncthing(life, generation, ours);
  if (started.outcome == session::Start::stale) co_return fail("syncthing_not_ready");
  if (started.outcome != session::Start::ready) co_return fail(started.error);

  // Folders left from an earlier enrollment (a disconnect that could not
  // reach Syncthing) must not go on syncing with the new server device.
  if (auto cleared = co_await syncthing::remove_all_folders(ours); !cleared) {
    co_return fail(cleared.error());
  }

  auto device_id = co_await syncthing::get_my_id(ours);
  if (!device_id) co_return fail(device_id.error());

  auto enrolled = co_await cloud::login_and_enroll(context.runtime, context.server_url, username, password,
                                                   device_name, "linux", *device_id);
  if (!enrolled) co_return fail(enrolled.error());

  const std::string token = enrolled->agent_token;
  auto store_token = [token] { return save_agent_token(token); };
  auto saved_token = co_await context.runtime.run_blocking(std::move(store_token));
  if (!saved_token) co_return fail(saved_token.error());

  LocalConfig config;
  config.enrolled = true;
  config.device_id = enrolled->device_id;
  config.device_name = enrolled->device_name;
  config.folder_id = enrolled->syncthing.folder_id;
  config.server_device_id = enrolled->syncthing.server_device_id;
  config.server_addresses = enrolled->syncthing.server_addresses;
  config.syncthing_api_key = ours.api_key;

  if (auto saved = save_config(config); !saved) co_return fail(saved.error());
  context.state.config.replace(config);

  session::start_at_login();
  session::start_heartbeat(life, generation, token);
  session::supervise_sidecar(life, generation, ours, /*start_first=*/false);
  co_return page_form(config);
}

Task<Result<std::string>> disconnect(Context& context, Args) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled) co_return std::string(null_answer);

  // The heartbeat stops at once, and no restart or start-up task brings
  // Syncthing back behind this disconnect.
  const session::Context life = context.session();
  session::begin_new_enrollment(life);
  session::stop_starting_at_login();

  auto read_token = [] { return load_agent_token(); };
  if (auto token = co_await context.runtime.run_blocking(read_token)) {
    // The server's answer does not matter: the device leaves either way.
    co_await cloud::send_disconnect(context.runtime, context.server_url, *token);
  }
  co_await session::undo_network_pause(life, config);
  if (!config.folder_id.empty()) {
    const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
    co_await syncthing::remove_folder(ours, syncthing::our_folder(config));
    session::drop_deletion_hold(life);
  }
  co_await session::stop_stored_sidecar(life);
  auto forget_token = [] {
    clear_agent_token();
    return true;
  };
  co_await context.runtime.run_blocking(forget_token);

  if (auto saved = save_config(LocalConfig{}); !saved) co_return fail(saved.error());
  context.state.config.replace(LocalConfig{});
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands
