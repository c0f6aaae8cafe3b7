#include "runtime/runtime.h"

#include "util/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace pelmor {

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads)), guard_(context_.get_executor()) {
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  blocking_.stop();
  guard_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

namespace {

namespace asio = boost::asio;

// Writes an escaped exception once, unless it is the task's own stopping.
void witness(const std::string& name, std::exception_ptr error) {
  if (!error) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // stopped
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  constexpr Log log{"runtime"};
  log.say("task " + name + " ended by an exception: " + what);
}

}  // namespace

// The task runs on a strand of its own, and the signal is only emitted on
// that strand: a cancellation signal is not safe to use from two threads.
struct TaskStop::State {
  explicit State(asio::io_context& context) : strand(asio::make_strand(context)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  bool stopped = false;  // on the strand
};

void TaskStop::stop() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    if (state->stopped) return;
    state->stopped = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(context_, std::move(task),
                 [name = std::move(name)](std::exception_ptr error) { witness(name, error); });
}

TaskStop Runtime::spawn_stoppable(std::string name, asio::awaitable<void> task) {
  TaskStop handle;
  handle.state_ = std::make_shared<TaskStop::State>(context_);
  auto state = handle.state_;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [name = std::move(name), state](std::exception_ptr error) {
                                                state->stopped = true;  // on the strand
                                                witness(name, error);
                                              }));
  return handle;
}

}  // namespace pelmor
