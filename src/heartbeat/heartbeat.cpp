#include "heartbeat/heartbeat.h"

#include "cloud/cloud.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>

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

asio::awaitable<void> run_loop(Runtime& runtime, std::string base_url, std::string token,
                               std::chrono::milliseconds period, std::chrono::milliseconds time_limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The period runs from the start of each beat, so a slow answer does
    // not push the next beat back.
    const auto started = std::chrono::steady_clock::now();
    auto beat = co_await cloud::send_heartbeat(runtime, base_url, token, time_limit);
    // A beat given up because the loop was stopped is not a failure to tell.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!beat) report(beat.error());
    timer.expires_at(started + period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

TaskStop start_loop(Runtime& runtime, std::string base_url, std::string token, std::chrono::milliseconds period,
                    std::chrono::milliseconds time_limit) {
  return runtime.spawn_stoppable(
      "heartbeat", run_loop(runtime, std::move(base_url), std::move(token), period, time_limit));
}

}  // namespace pelmor::heartbeat
