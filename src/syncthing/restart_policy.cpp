#include "syncthing/restart_policy.h"

#include <algorithm>

namespace pelmor::syncthing {

std::chrono::milliseconds RestartPolicy::pause_after(std::optional<std::chrono::milliseconds> ready_for) {
  if (ready_for && *ready_for >= settle) {
    fast_failures = 0;
    return first_pause;
  }
  ++fast_failures;
  auto pause = first_pause;
  // Doubling stops at the cap, so a long crash loop never overflows.
  for (int i = 1; i < fast_failures && pause < longest_pause; ++i) pause *= 2;
  return std::min(pause, longest_pause);
}

}  // namespace pelmor::syncthing
