// The asynchronous runtime: one io_context served by a small fixed pool of
// worker threads. Commands, background tasks, timers and network I/O all run
// here as C++20 coroutines, so a wait never holds a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace pelmor {

// The stop switch of a task started with Runtime::spawn_stoppable. Copies
// share the one switch; stop() may be called from any thread, any number of
// times. Stopping cancels what the task awaits at that moment (a timer, a
// request, a child's end) and ends it; a task already ended is left alone.
class TaskStop {
 public:
  TaskStop() = default;
  void stop() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // Starts `threads` worker threads at once.
  explicit Runtime(unsigned threads = 2);
  // Stops the context and joins the workers; pending tasks are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }

  // Runs `task` detached on the workers. Nobody can wait for it. An
  // exception escaping it does not end the agent: it is written once on
  // standard error with the task's `name`.
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // The same, for a task that someone must be able to end: a background
  // loop that belongs to one enrollment or one Syncthing. Its stopping is
  // not reported as a failure.
  TaskStop spawn_stoppable(std::string name, boost::asio::awaitable<void> task);

  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `call`, which may block its thread for long (a secret-store call
  // waits while an unlock prompt is open), on a small pool of its own, so
  // that it can never take a worker from the commands, polls and loops; the
  // awaiting coroutine resumes on the runtime with the result.
  //
  // Callers hold `call` in a named variable before the co_await: g++ 12
  // destroys some lambda temporaries of a co_await expression twice.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call) {
    return boost::asio::co_spawn(blocking_.get_executor(), invoke<std::invoke_result_t<F&>>(std::move(call)),
                                 boost::asio::use_awaitable);
  }

 private:
  template <class R, class F>
  static boost::asio::awaitable<R> invoke(F call) {
    co_return call();
  }

  boost::asio::thread_pool blocking_{2};
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace pelmor
