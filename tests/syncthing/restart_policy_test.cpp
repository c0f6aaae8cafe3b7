// The supervision's restart pauses as a plain value: which ends count as
// fast failures, how the pause grows over them and where it stops.
#include "syncthing/restart_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmor::syncthing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Stands for a run that ended without ever becoming ready, which counts as a fast failure.
constexpr std::optional<milliseconds> never_ready = std::nullopt;

// Entry i of pauses belongs to entry i of runs, and one policy sees the whole sequence, so each
// pause depends on the runs before it.
struct Case {
  std::string name;
  RestartPolicy policy;
  std::vector<std::optional<milliseconds>> runs;  // how long each run was ready before it ended
  std::vector<milliseconds> pauses;               // the pause after each
};

TEST(RestartPolicy, only_fast_failures_in_a_row_lengthen_the_pause) {
  // The defaults behave as 1 s first, 5 min longest and 1 min to settle: 256 s would double to 512
  // s and is cut to 300 s. With the shortened values 800 ms would become 1600 ms and is cut to 1
  // s; a run of exactly 2 s resets the count, and 1999 ms is then the first fast failure, so 100
  // ms again.
  const RestartPolicy standard;
  const RestartPolicy shortened{.first_pause = 100ms, .longest_pause = 1s, .settle = 2s};
  const std::vector<Case> cases = {
      {"a crash loop doubles from 1 s and stays at 5 minutes",
       standard,
       std::vector<std::optional<milliseconds>>(12, never_ready),
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s}},
      {"killed after minutes of normal running, it comes back after 1 s every time",
       standard,
       {2min, 6min, 3min, 10min},
       {1s, 1s, 1s, 1s}},
      {"ended within a minute of ready is a fast failure; a minute is a normal run",
       standard,
       {59s, 30s, 0ms, 60s},
       {1s, 2s, 4s, 1s}},
      {"a normal run ends the count: the next fast failure pauses 1 s",
       standard,
       {never_ready, never_ready, never_ready, never_ready, 5min, never_ready, never_ready, 90s},
       {1s, 2s, 4s, 8s, 1s, 1s, 2s, 1s}},
      {"a loop that keeps ending soon after ready still backs off",
       standard,
       {10s, 10s, 10s, 10s, 10s},
       {1s, 2s, 4s, 8s, 16s}},
      {"shortened durations keep the same rule",
       shortened,
       {never_ready, 1s, never_ready, never_ready, never_ready, never_ready, 2s, 1999ms},
       {100ms, 200ms, 400ms, 800ms, 1s, 1s, 100ms, 100ms}},
  };
  for (const auto& c : cases) {
    // pause_after changes the policy's state, so each case works on its own copy.
    RestartPolicy policy = c.policy;
    ASSERT_EQ(c.runs.size(), c.pauses.size()) << c.name;
    std::vector<milliseconds> pauses;
    for (const auto& run : c.runs) pauses.push_back(policy.pause_after(run));
    EXPECT_EQ(pauses, c.pauses) << c.name;
  }
}

TEST(RestartPolicy, a_crash_loop_of_any_length_stays_at_the_longest_pause) {
  RestartPolicy policy;
  milliseconds last{};
  // Doubling this many times without a limit would overflow any integer duration.
  for (int i = 0; i < 100000; ++i) last = policy.pause_after(never_ready);
  EXPECT_EQ(last, 5min);
  // A single normal run brings the pause back to the first step, however long the loop was.
  EXPECT_EQ(policy.pause_after(1h), 1s);
}

}  // namespace
}  // namespace pelmor::syncthing
