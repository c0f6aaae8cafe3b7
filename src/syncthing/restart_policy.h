// When a supervised Syncthing that ended is started again: a plain value,
// apart from the supervision that applies it (session/session.cpp).
//
// Only fast failures count towards the backoff: a Syncthing that could not
// start, never became ready, or ended within `settle` of becoming ready.
// Each fast failure in a row doubles the pause, from `first_pause` up to
// `longest_pause`, so a crash loop costs little. One that ran normally
// (ready for at least `settle`) was healthy and merely stopped, killed say:
// it comes back after `first_pause`, and the count of fast failures starts
// over.
//
// Threads: a value; whoever owns it uses it.
#pragma once

#include <chrono>
#include <optional>

namespace pelmor::syncthing {

struct RestartPolicy {
  std::chrono::milliseconds first_pause = std::chrono::seconds(1);
  std::chrono::milliseconds longest_pause = std::chrono::minutes(5);
  std::chrono::milliseconds settle = std::chrono::minutes(1);
  int fast_failures = 0;  // in a row, since the last normal run

  // The pause before the next start, after a run that was ready for
  // `ready_for` (none: it never became ready, or could not even start).
  std::chrono::milliseconds pause_after(std::optional<std::chrono::milliseconds> ready_for);
};

}  // namespace pelmor::syncthing
