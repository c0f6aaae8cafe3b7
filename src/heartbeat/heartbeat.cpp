#include "heartbeat/heartbeat.h"

#include "cloud/cloud.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmor::heartbeat {

namespace asio = boost::asio;

// One slot: asks made while the loop beats wait there as one.
struct BeatNow::State {
  explicit State(Runtime& runtime) : asks(runtime.executor(), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> asks;
};

BeatNow::BeatNow(Runtime& runtime) : state(std::make_shared<State>(runtime)) {}

void BeatNow::ask() const { (void)state->asks.try_send(boost::system::error_code{}); }

namespace {

void report(const std::string& message) {
  constexpr Log log{"heartbeat"};
  log.say(message);
}

asio::awaitable<void> run_loop(Runtime& runtime, std::string base_url, std::string token,
                               std::chrono::milliseconds period, std::chrono::milliseconds time_limit,
                               std::optional<BeatNow> beat_now) {
  using namespace asio::experimental::awaitable_operators;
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
    if (!beat_now) {
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    // Whichever comes first: the period's end, or an ask (a stop ends both).
    (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                    beat_now->state->asks.async_receive(asio::as_tuple(asio::use_awaitable)));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace

TaskStop start_loop(Runtime& runtime, std::string base_url, std::string token, std::chrono::milliseconds period,
                    std::chrono::milliseconds time_limit, std::optional<BeatNow> beat_now) {
  return runtime.spawn_stoppable("heartbeat", run_loop(runtime, std::move(base_url), std::move(token), period,
                                                       time_limit, std::move(beat_now)));
}

}  // namespace pelmor::heartbeat
