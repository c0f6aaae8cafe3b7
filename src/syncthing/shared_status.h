// Folder status reads shared between overlapping callers: while one read is
// in flight, a caller asking for the same folder of the same Syncthing waits
// for that read's answer instead of sending its own. The page polls every
// 3 seconds, and a slow Syncthing must not make polls pile up requests.
//
// Threads: any worker of the runtime (callers resume on the runtime's
// executor); one object is shared by every caller.
#pragma once

#include "syncthing/rest_client.h"
#include "util/result.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::syncthing {

class SharedFolderStatus {
 public:
  // folder_status(), or the answer of the same read already in flight.
  boost::asio::awaitable<Result<FolderStatus>> read(OurSyncthing syncthing, OurFolder folder);

 private:
  using Waiter = boost::asio::any_completion_handler<void(Result<FolderStatus>)>;
  struct Flight {
    std::string key;
    std::optional<Result<FolderStatus>> result;  // set once, under mutex_
    std::vector<Waiter> waiters;                 // under mutex_
  };

  std::mutex mutex_;
  std::shared_ptr<Flight> current_;  // under mutex_
};

}  // namespace pelmor::syncthing
