#include "commands/sidecar_slot.h"

#include "creds/config_file.h"
#include "http/client.h"
#include "syncthing/interface.h"
#include "syncthing/sidecar.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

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

// Waits (at most `limit`) until the process `pid` has ended. It is not our
// child, so it cannot be waited for; its pidfd turns readable when it ends.
// A Syncthing gives up the GUI address before it closes its database, and a
// new one on the same home fails while the old one still holds it.
asio::awaitable<void> wait_process_ended(Runtime& runtime, pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) co_return;  // already gone
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(runtime.executor());
  for (;;) {
    pollfd entry{pidfd, POLLIN, 0};
    if (::poll(&entry, 1, 0) == 1 || std::chrono::steady_clock::now() >= deadline) break;
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  ::close(pidfd);
}

}  // namespace

asio::awaitable<void> stop_strays_on_home(Runtime& runtime) {
  if (!co_await gui_address_taken(runtime)) co_return;
  auto home = syncthing_home_dir();
  if (!home) co_return;
  // SIGTERM lets the monitor take its serving process down with it.
  const std::vector<pid_t> strays = syncthing_processes_on(home->string());
  for (pid_t pid : strays) kill(pid, SIGTERM);
  for (pid_t pid : strays) co_await wait_process_ended(runtime, pid, 10s);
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
  const std::string base(syncthing::rest_base);

  // Its process id first, to wait for its end and not only for the address.
  http::Request status;
  status.method = http::Method::get;
  status.url = base + "/rest/system/status";
  status.headers = {{"X-API-Key", api_key}};
  status.timeout = 5s;
  auto answer = co_await client.send(std::move(status));
  if (!answer || !answer->ok()) co_return;  // none, or not ours to stop
  const auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  const auto pid = parsed.is_object() ? parsed.find("pid") : parsed.end();
  if (pid == parsed.end() || !pid->is_number_integer() || pid->get<long long>() <= 0) co_return;

  http::Request shutdown;
  shutdown.method = http::Method::post;
  shutdown.url = base + "/rest/system/shutdown";
  shutdown.headers = {{"X-API-Key", api_key}};
  shutdown.timeout = 5s;
  answer = co_await client.send(std::move(shutdown));
  if (!answer || !answer->ok()) co_return;
  co_await wait_process_ended(runtime, static_cast<pid_t>(pid->get<long long>()), 10s);
  (void)co_await wait_gui_address_free(runtime, 10s);
}

}  // namespace pelmor::commands
