// Syncthing's answer to GET /rest/system/status.
#include "syncthing/rest_client.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto status =
      pelmor::syncthing::read_system_status(std::string_view(reinterpret_cast<const char*>(data), size));
  // A missing status or pid passes; a pid that is present must be above zero, so 0 or -1 aborts
  // the run.
  if (status && status->pid && *status->pid <= 0) std::abort();
  return 0;
}
