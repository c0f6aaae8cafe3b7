// The asynchronous runtime: one io_context served by a small fixed pool of
// worker threads. Commands, background tasks, timers and network I/O all run
// here as C++20 coroutines, so a wait never holds a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <string>
#include <thread>
#include <vector>

namespace pelmor {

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

  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace pelmor
