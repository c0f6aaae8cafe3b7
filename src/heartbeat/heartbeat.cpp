#include "heartbeat/heartbeat.h"

#include "http/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <optional>

namespace pelmor::heartbeat {
namespace {

namespace asio = boost::asio;

// One write(2) per line, so lines of several loops never interleave.
void report(const std::string& message) {
  const std::string line = "[pelmor-connect] heartbeat: " + message + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// The failure of one beat, or nothing when the server accepted it.
asio::awaitable<std::optional<std::string>> beat(Runtime& runtime, const std::string& url,
                                                 const std::string& token) {
  http::Client client(runtime);  // a new client per attempt
  http::Request request{
      .method = http::Method::post,
      .url = url,
      .form = http::Fields{{"password", token}},
  };
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::move(answer.error());
  if (!answer->ok()) co_return "heartbeat_failed_" + http::status_text(answer->status);
  co_return std::nullopt;
}

asio::awaitable<void> run_loop(Runtime& runtime, std::string url, std::string token,
                               std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto failure = co_await beat(runtime, url, token);
    if (failure) report(*failure);
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void start_loop(Runtime& runtime, std::string base_url, std::string token,
                std::chrono::milliseconds period) {
  while (base_url.ends_with('/')) base_url.pop_back();
  runtime.spawn(run_loop(runtime, base_url + "/connect/heartbeat", std::move(token), period));
}

}  // namespace pelmor::heartbeat
