#include "lib/resume.h"

#include "creds/token_store.h"
#include "heartbeat/heartbeat.h"
#include "syncthing/sidecar.h"

#include <chrono>
#include <cstdlib>

namespace pelmor {
namespace {

std::chrono::milliseconds heartbeat_period() {
#ifdef PELMOR_AUTOMATION
  // Test builds only: the integration tests see a beat within seconds.
  if (const char* ms = std::getenv("PELMOR_TEST_HEARTBEAT_MS"); ms != nullptr && std::atoi(ms) > 0) {
    return std::chrono::milliseconds(std::atoi(ms));
  }
#endif
  return std::chrono::seconds(120);
}

boost::asio::awaitable<void> start_sidecar(commands::Context& context, std::string api_key) {
  // A Syncthing that an earlier run left behind holds the GUI address and
  // would die at its next log line (its output pipe went with that run):
  // have it shut down so that ours can start.
  co_await syncthing::shut_down_running(context.runtime, api_key);
  co_await syncthing::stop_syncthing_on_home(context.runtime);
  auto child = syncthing::spawn_sidecar(context.runtime, api_key);
  if (!child) co_return;  // silent: the status screen shows the consequence
  context.state.syncthing_child.replace(std::move(*child));
}

}  // namespace

void resume_enrolled_device(commands::Context& context) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled) return;
  auto token = load_agent_token();
  if (!token) return;
  context.runtime.spawn("resume", start_sidecar(context, config.syncthing_api_key));
  heartbeat::start_loop(context.runtime, context.server_url, *token, heartbeat_period());
}

}  // namespace pelmor
