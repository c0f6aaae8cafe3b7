// The core's end of the page calls (channel/page_calls.h), the whole road of
// a page call in the core: each frame is read on a runtime strand, not the
// main loop, read as a call (bridge::parse_message), routed (the restart,
// the refusals) and handed to the dispatcher there; the command table
// decides where each command runs. Its answer goes back through a CallSlot
// and is written as soon as it is given, from whichever thread gives it.
//
// Lifecycle: made by the window host for each window process, with the
// core's end of that process's pair; it reads until the window's end
// closes, the framing breaks (said once on stderr, the pair closed: the
// window process ends with it), the window stops reading its answers (more
// than `max_unsent` bytes waiting: said once, the pair closed and `stalled`
// called, which ends that process) or close() is called. After that the
// handler is not called again, and an answer given is dropped.
//
// Threads: start and close from any thread. The handler runs on a runtime
// worker, one call at a time, in the order the calls came; answers may be
// given from any thread. A handler that throws has its call answered with
// the exception's text.
#pragma once

#include "bridge/call.h"
#include "runtime/runtime.h"
#include "util/result.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace pelmor::shell {

// One page call's answer to the window process: answered once, from any
// thread; a slot dropped unanswered answers the "ended without an answer"
// text, and an abandoned one (the restart) never answers.
class CallSlot {
 public:
  // Sends the answer to the window process.
  using Send = std::function<void(Result<std::string>)>;
  CallSlot(Send send, std::string name);
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  ~CallSlot();

  void answer(Result<std::string> result);
  void abandon();
  const std::string& name() const { return name_; }

 private:
  Send send_;
  std::string name_;
  std::atomic<bool> answered_{false};
};

// Where the page's calls go.
struct PageCallRoute {
  // The commands; each runs where the command table says, and answers once.
  bridge::Dispatcher dispatcher;
  // Whether the restart command exists at all.
  bool process_control = false;
  // The page's restart request, called on the strand; it is never answered.
  std::function<void()> restart;
};

class PageCallServer : public std::enable_shared_from_this<PageCallServer> {
 public:
  // A call's answer: the answer's JSON text, or the error text.
  using Answer = std::function<void(Result<std::string>)>;
  using Handler = std::function<void(std::string message, Answer answer)>;

  // Called once, on a runtime worker, when the window stopped reading.
  using Stalled = std::function<void()>;

  // Answers waiting for a window that does not read, at most: two answers
  // of the largest size.
  static constexpr std::size_t max_unsent = std::size_t{32} << 20;

  // Takes `fd`, a connected stream socket; each call's message goes to
  // `handler` (page_call_handler, or a test's own).
  static std::shared_ptr<PageCallServer> start(Runtime& runtime, int fd, Handler handler, Stalled stalled = {});
  void close();

 private:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  PageCallServer(Runtime& runtime, int fd, Handler handler, Stalled stalled);
  boost::asio::awaitable<void> read_calls();
  void send(std::uint32_t id, Result<std::string> answer);
  void write_next();

  Strand strand_;
  // Read and written on the strand only.
  boost::asio::local::stream_protocol::socket socket_;
  Handler handler_;
  Stalled stalled_;
  std::deque<std::string> unsent_;  // frames; the first one is being written
  std::size_t unsent_bytes_ = 0;
};

// The handler that takes each page message down `route`: read, routed,
// dispatched, answered once ("Command X not found", "not allowed by ACL",
// a parse error or a thrown exception's text where no command answers).
PageCallServer::Handler page_call_handler(PageCallRoute route);

}  // namespace pelmor::shell
