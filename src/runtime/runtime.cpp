#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <exception>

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

void Runtime::spawn(std::string name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(context_, std::move(task), [name = std::move(name)](std::exception_ptr error) {
    if (!error) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "[pelmor-connect] task %s ended by an exception: %s\n", name.c_str(), what.c_str());
  });
}

}  // namespace pelmor
