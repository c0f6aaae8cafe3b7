#include "session/resume.h"

#include "creds/token_store.h"
#include "syncthing/sidecar.h"

namespace pelmor::session {
namespace {

boost::asio::awaitable<void> resume(Context context, LocalConfig config, std::uint64_t generation) {
  // The secret store may wait on an unlock prompt: never on the main thread,
  // never on a runtime worker.
  auto read_token = [] { return load_agent_token(); };
  auto token = co_await context.runtime.run_blocking(read_token);
  if (!token) co_return;
  start_at_login();
  start_heartbeat(context, generation, *token);
  // A Syncthing that an earlier run left behind holds the GUI address and
  // would die at its next log line (its output pipe went with that run):
  // have it shut down so that ours can start.
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  co_await syncthing::shut_down_running(ours);
  co_await syncthing::stop_syncthing_on_home(context.runtime);
  supervise_sidecar(context, generation, ours, /*start_first=*/true);
}

}  // namespace

void resume_enrolled_device(const Context& context) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled) return;
  context.runtime.spawn("resume", resume(context, config, current_generation(context)));
}

}  // namespace pelmor::session
