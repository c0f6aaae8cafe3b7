#include "commands/sidecar_slot.h"

#include "http/client.h"
#include "syncthing/interface.h"
#include "syncthing/sidecar.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmor::commands {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether something accepts a TCP connection on the GUI address now.
asio::awaitable<bool> gui_address_taken(Runtime& runtime) {
  asio::ip::tcp::socket socket(runtime.executor());
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 8384);
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> stop_stored_sidecar(Context& context) {
  std::optional<ChildHandle> child = context.state.syncthing_child.take();
  if (!child) co_return false;
  (void)co_await syncthing::kill_tree(std::move(*child));
  co_return true;
}

asio::awaitable<bool> wait_gui_address_free(Runtime& runtime, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(runtime.executor());
  while (co_await gui_address_taken(runtime)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> shut_down_leftover_sidecar(Runtime& runtime, const std::string& api_key) {
  if (!co_await gui_address_taken(runtime)) co_return;
  http::Client client(runtime);
  http::Request request;
  request.method = http::Method::post;
  request.url = std::string(syncthing::rest_base) + "/rest/system/shutdown";
  request.headers = {{"X-API-Key", api_key}};
  request.timeout = 5s;
  auto answer = co_await client.send(std::move(request));
  if (!answer || !answer->ok()) co_return;
  (void)co_await wait_gui_address_free(runtime, 10s);
}

}  // namespace pelmor::commands
