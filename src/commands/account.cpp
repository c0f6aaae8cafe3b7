// "login" and "disconnect": moving the device between enrolled and not.
#include "commands/command_bodies.h"
#include "commands/sidecar_slot.h"

#include "creds/config_file.h"
#include "creds/token_store.h"
#include "cloud/cloud.h"
#include "heartbeat/heartbeat.h"
#include "syncthing/rest_client.h"
#include "syncthing/sidecar.h"

namespace pelmor::commands {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> login(Context& context, std::vector<std::string> args) {
  const std::string& username = args[0];
  const std::string& password = args[1];
  const std::string& device_name = args[2];

  const std::string api_key = syncthing::new_api_key();

  // A Syncthing left by an earlier login that failed (of this run, or of an
  // earlier one) still holds the GUI address with the old key; the new one
  // could never start beside it.
  co_await stop_stored_sidecar(context);
  co_await syncthing::stop_syncthing_on_home(context.runtime);

  auto child = syncthing::spawn_sidecar(context.runtime, api_key);
  if (!child) co_return fail(child.error());
  context.state.syncthing_child.replace(std::move(*child));

  if (auto ready = co_await syncthing::wait_ready(context.runtime, api_key); !ready) co_return fail(ready.error());

  auto device_id = co_await syncthing::get_my_id(context.runtime, api_key);
  if (!device_id) co_return fail(device_id.error());

  auto enrolled = co_await cloud::login_and_enroll(context.runtime, context.server_url, username, password,
                                                        device_name, "linux", *device_id);
  if (!enrolled) co_return fail(enrolled.error());

  if (auto saved = save_agent_token(enrolled->agent_token); !saved) co_return fail(saved.error());

  LocalConfig config;
  config.enrolled = true;
  config.device_id = enrolled->device_id;
  config.device_name = enrolled->device_name;
  config.folder_id = enrolled->syncthing.folder_id;
  config.server_device_id = enrolled->syncthing.server_device_id;
  config.server_addresses = enrolled->syncthing.server_addresses;
  config.syncthing_api_key = api_key;

  if (auto saved = save_config(config); !saved) co_return fail(saved.error());
  context.state.config.replace(config);

  heartbeat::start_loop(context.runtime, context.server_url, enrolled->agent_token);
  co_return page_form(config);
}

asio::awaitable<Result<std::string>> disconnect(Context& context, std::vector<std::string>) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled) co_return std::string(null_answer);

  if (auto token = load_agent_token()) {
    // The server's answer does not matter: the device leaves either way.
    co_await cloud::send_disconnect(context.runtime, context.server_url, *token);
  }
  if (!config.folder_id.empty()) {
    co_await syncthing::remove_folder(context.runtime, config.syncthing_api_key, config.folder_id);
  }
  co_await stop_stored_sidecar(context);
  clear_agent_token();

  if (auto saved = save_config(LocalConfig{}); !saved) co_return fail(saved.error());
  context.state.config.replace(LocalConfig{});
  co_return std::string(null_answer);
}

}  // namespace pelmor::commands
