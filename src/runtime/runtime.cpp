#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>

namespace pelmor {

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(threads)), guard_(context_.get_executor()) {
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(context_, std::move(task), [](std::exception_ptr) {});
}

}  // namespace pelmor
