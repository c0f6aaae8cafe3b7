#include "shell/page_call_server.h"

#include "bridge/message.h"
#include "channel/page_calls.h"
#include "util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <utility>

namespace pelmor::shell {

namespace asio = boost::asio;

namespace {

constexpr Log log{"window"};

void say(const std::string& text) { log.say(text); }

// Hands the call to the dispatcher, its reply to the slot.
void dispatch(const bridge::Dispatcher& dispatcher, std::shared_ptr<CallSlot> slot, bridge::Call call) {
  call.reply = [slot](Result<std::string> result) { slot->answer(std::move(result)); };
  bool taken = false;
  try {
    taken = dispatcher && dispatcher(call);
  } catch (const std::exception& error) {
    slot->answer(fail(error.what()));
    return;
  }
  if (!taken) slot->answer(fail(bridge::not_found_text(slot->name())));
}

}  // namespace

CallSlot::CallSlot(Send send, std::string name) : send_(std::move(send)), name_(std::move(name)) {}

CallSlot::~CallSlot() {
  if (!answered_.exchange(true)) send_(fail("command " + name_ + " ended without an answer"));
}

void CallSlot::answer(Result<std::string> result) {
  if (answered_.exchange(true)) return;
  send_(std::move(result));
}

void CallSlot::abandon() {
  // Never answered: the process ends with the call in flight.
  answered_.exchange(true);
}

PageCallServer::Handler page_call_handler(PageCallRoute route) {
  return [route = std::make_shared<const PageCallRoute>(std::move(route))](std::string message,
                                                                           PageCallServer::Answer answer) {
    Result<bridge::Call> call = bridge::parse_message(message);
    auto slot = std::make_shared<CallSlot>(std::move(answer), call ? call->name : std::string());
    if (!call) {
      slot->answer(fail(call.error()));
      return;
    }
    switch (bridge::route_for(call->name, route->process_control)) {
      case bridge::Route::restart:
        slot->abandon();
        if (route->restart) route->restart();
        return;
      case bridge::Route::refused:
        slot->answer(fail(bridge::not_allowed_text(call->name)));
        return;
      case bridge::Route::dispatch:
        dispatch(route->dispatcher, std::move(slot), std::move(*call));
        return;
    }
  };
}

std::shared_ptr<PageCallServer> PageCallServer::start(Runtime& runtime, int fd, Handler handler,
                                                      Stalled stalled) {
  std::shared_ptr<PageCallServer> server(new PageCallServer(runtime, fd, std::move(handler), std::move(stalled)));
  asio::co_spawn(server->strand_, server->read_calls(), asio::detached);
  return server;
}

PageCallServer::PageCallServer(Runtime& runtime, int fd, Handler handler, Stalled stalled)
    : strand_(asio::make_strand(runtime.context())),
      socket_(strand_),
      handler_(std::move(handler)),
      stalled_(std::move(stalled)) {
  boost::system::error_code error;
  socket_.assign(asio::local::stream_protocol(), fd, error);
  if (error) {
    ::close(fd);
    say("cannot read its page calls: " + error.message());
  }
}

void PageCallServer::close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

asio::awaitable<void> PageCallServer::read_calls() {
  // Alive while it reads; answers hold it only weakly.
  auto self = shared_from_this();
  channel::FrameReader reader;
  std::string piece(16 * 1024, '\0');
  while (socket_.is_open()) {
    auto [error, got] =
        co_await socket_.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (error) break;  // its end closed, or ours
    std::string broken;
    for (channel::Frame& frame : reader.feed(std::string_view(piece).substr(0, got))) {
      // Closed by an answer just given (the window stopped reading) or by
      // close(): the window is given up, so the rest of what it sent in
      // this read is not handled; the handler is not called once the pair
      // is closed.
      if (!socket_.is_open()) break;
      if (frame.kind != channel::FrameKind::call) {
        broken = "page calls: the window process sent an answer";
        break;
      }
      std::weak_ptr<PageCallServer> server = self;
      Answer answer = [server, id = frame.id](Result<std::string> result) {
        if (auto alive = server.lock()) alive->send(id, std::move(result));
      };
      try {
        handler_(std::move(frame.text), answer);
      } catch (const std::exception& thrown) {
        // Still answered (a second answer to the same id is passed over).
        answer(fail(thrown.what()));
      }
    }
    if (broken.empty()) broken = reader.broken();
    if (!broken.empty()) {
      say(broken);
      break;
    }
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void PageCallServer::send(std::uint32_t id, Result<std::string> answer) {
  channel::Frame frame{id, answer ? channel::FrameKind::value : channel::FrameKind::error,
                       answer ? std::move(*answer) : std::move(answer.error())};
  if (frame.text.size() > channel::max_frame_text) {
    frame = {id, channel::FrameKind::error,
             "the answer is too large: " + std::to_string(frame.text.size()) + " bytes, at most " +
                 std::to_string(channel::max_frame_text)};
  }
  // Inline when the strand is free here (an answer given by the handler
  // itself): written before the next call is read.
  asio::dispatch(strand_, [self = shared_from_this(), bytes = channel::encode_frame(frame)]() mutable {
    if (!self->socket_.is_open()) return;
    if (self->unsent_bytes_ + bytes.size() > max_unsent) {
      // A window that does not read is broken: it goes, the next one reads.
      say("page calls: the window process does not read its answers");
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      if (auto stalled = std::exchange(self->stalled_, {})) stalled();
      return;
    }
    self->unsent_bytes_ += bytes.size();
    self->unsent_.push_back(std::move(bytes));
    if (self->unsent_.size() == 1) self->write_next();
  });
}

void PageCallServer::write_next() {
  asio::async_write(
      socket_, asio::buffer(unsent_.front()),
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error, size_t) {
        self->unsent_bytes_ -= self->unsent_.front().size();
        self->unsent_.pop_front();
        if (error) {
          // The window's end is gone: nothing more reaches it.
          self->unsent_.clear();
          self->unsent_bytes_ = 0;
          return;
        }
        if (!self->unsent_.empty()) self->write_next();
      }));
}

}  // namespace pelmor::shell
