#include "session/resume.h"

#include "creds/secret_store_watch.h"
#include "creds/token_store.h"
#include "syncthing/sidecar.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace pelmor::session {
namespace {

namespace asio = boost::asio;
// One news slot: news that comes while a read runs waits there, and more
// news meanwhile adds nothing (the next read sees all of it).
using News = asio::experimental::concurrent_channel<void(boost::system::error_code, StoreChange)>;

// The secret store may wait on an unlock prompt: never on the main thread,
// never on a runtime worker.
asio::awaitable<TokenRead> read_token(Context& context, Prompting prompting) {
  auto read = [prompting] { return read_agent_token(prompting); };
  co_return co_await context.runtime.run_blocking(read);
}

// Says "waiting for the keyring" for as long as it lives, however the wait ends.
struct WaitShown {
  explicit WaitShown(SyncStateBoard& shown_on) : board(shown_on) { board.set_waiting_for_keyring(true); }
  WaitShown(const WaitShown&) = delete;
  WaitShown& operator=(const WaitShown&) = delete;
  ~WaitShown() { board.set_waiting_for_keyring(false); }
  SyncStateBoard& board;
};

// Follows the store from `first` (a read that found it absent or locked)
// until the token can be read, or there is nothing more to wait for. A
// locked item's prompt is not shown again on every change: only a store
// that has just come asks anew.
asio::awaitable<TokenRead> wait_for_token(Context context, TokenRead first) {
  const WaitShown shown(context.state.sync_state);
  auto news = std::make_shared<News>(co_await asio::this_coro::executor, 1);
  auto make_watch = [news] {
    return SecretStoreWatch::make([news](StoreChange change) { (void)news->try_send(boost::system::error_code{}, change); });
  };
  const std::unique_ptr<SecretStoreWatch> watch = co_await context.runtime.run_blocking(make_watch);
  if (!watch) co_return first;
  // Read once more now that the watch is in place: what changed before it
  // would otherwise be missed.
  Prompting prompting = first.store_absent ? Prompting::allowed : Prompting::not_now;
  for (;;) {
    TokenRead read = co_await read_token(context, prompting);
    if (!read.worth_waiting()) co_return read;
    auto [error, change] = co_await news->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return read;
    prompting = change == StoreChange::appeared ? Prompting::allowed : Prompting::not_now;
  }
}

asio::awaitable<void> resume(Context context, LocalConfig config, std::uint64_t generation) {
  TokenRead read = co_await read_token(context, Prompting::allowed);
  // A store that is not there yet, or still locked, is waited for; one
  // that answers without the token leaves the device idle.
  if (read.worth_waiting()) read = co_await wait_for_token(context, std::move(read));
  if (!read.token || current_generation(context) != generation) co_return;
  start_at_login();
  start_heartbeat(context, generation, *read.token);
  // A Syncthing that an earlier run left behind holds the GUI address and
  // would die at its next log line (its output pipe went with that run): it
  // is stopped by signal, so that ours can start; the key goes only to the
  // Syncthing started below.
  const syncthing::OurSyncthing ours = syncthing::our_syncthing(context.runtime, config);
  co_await syncthing::stop_syncthing_on_home(context.runtime);
  supervise_sidecar(context, generation, ours, /*start_first=*/true);
}

}  // namespace

void resume_enrolled_device(const Context& context) {
  const LocalConfig config = context.state.config.copy();
  if (!config.enrolled) return;
  const std::uint64_t generation = current_generation(context);
  // A login or disconnect while it waits for the keyring ends it.
  keep_loop(context, generation,
            context.runtime.spawn_stoppable("resume", resume(context, config, generation)));
}

}  // namespace pelmor::session
