// Runs one coroutine on a Runtime and waits for its result on the calling
// (test) thread.
#pragma once

#include "runtime/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace pelmor::testing {

template <class T>
T run_sync(Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace pelmor::testing
