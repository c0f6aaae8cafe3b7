#include "commands/sidecar_slot.h"

#include "creds/config_file.h"
#include "http/client.h"
#include "syncthing/interface.h"
#include "syncthing/sidecar.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

// Process ids of the `syncthing` processes whose command line names `home`
// after "--home".
std::vector<pid_t> syncthing_processes_on(const std::string& home) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != "syncthing") continue;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--home" && argv[i + 1] == home) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
    }
  }
  return found;
}

}  // namespace

asio::awaitable<void> stop_strays_on_home(Runtime& runtime) {
  if (!co_await gui_address_taken(runtime)) co_return;
  auto home = syncthing_home_dir();
  if (!home) co_return;
  // SIGTERM lets the monitor take its serving process down with it.
  for (pid_t pid : syncthing_processes_on(home->string())) kill(pid, SIGTERM);
  (void)co_await wait_gui_address_free(runtime, 10s);
}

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
