#include "syncthing/shared_status.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmor::syncthing {

namespace asio = boost::asio;

namespace {

// Resumes a waiter in a handler of its own on the runtime (callers are
// command tasks on the runtime's plain executor, never on a strand).
template <class Handler>
void deliver(Handler handler, Result<FolderStatus> result, const asio::any_io_executor& runtime) {
  asio::post(runtime, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

}  // namespace

asio::awaitable<Result<FolderStatus>> SharedFolderStatus::read(OurSyncthing syncthing, OurFolder folder) {
  const std::string key =
      syncthing.base + '\n' + syncthing.api_key + '\n' + folder.folder_id + '\n' + folder.server_device_id;
  Runtime& runtime = syncthing.runtime;
  std::shared_ptr<Flight> flight;
  bool leads = false;
  {
    std::lock_guard lock(mutex_);
    if (current_ && current_->key == key) {
      flight = current_;
    } else {
      flight = current_ = std::make_shared<Flight>();
      flight->key = key;
      leads = true;
    }
  }

  if (leads) {
    auto result = co_await folder_status(std::move(syncthing), std::move(folder));
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      flight->result = result;
      waiters = std::move(flight->waiters);
      if (current_ == flight) current_.reset();
    }
    for (auto& waiter : waiters) deliver(std::move(waiter), result, runtime.executor());
    co_return result;
  }

  const auto fallback = runtime.executor();
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // a lambda twice, and with it the flight it holds.
  auto join = [this, flight, fallback](auto handler) {
    std::unique_lock lock(mutex_);
    if (flight->result) {
      auto result = *flight->result;
      lock.unlock();
      deliver(std::move(handler), std::move(result), fallback);
      return;
    }
    flight->waiters.emplace_back(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<FolderStatus>)>(
      std::move(join), asio::use_awaitable);
}

}  // namespace pelmor::syncthing
