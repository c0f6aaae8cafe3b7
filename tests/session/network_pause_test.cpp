// What one pass of the network pause does, for each network choice and
// each state of the server's device: only the agent's own pause is ever
// undone, and a pause the user made is neither undone nor taken over.
#include "session/network_pause.h"

#include <gtest/gtest.h>

namespace pelmor::session {
namespace {

// Feeds network_pause_step a table of network choices and device states and compares the one step
// it returns for each. Metered or power saving is a reason to pause, and sync_anyway cancels it.
// With a reason, a running device gets pause and the agent's own pause gets keep_ours; without
// one, that pause gets resume. A paused device that is not ours gets none either way.
TEST(NetworkPauseStep, pauses_while_metered_or_saving_power_and_undoes_only_its_own_pause) {
  const NetworkChoice metered{.metered = true};
  const NetworkChoice sync_anyway{.metered = true, .sync_anyway = true};
  const NetworkChoice not_metered{};
  const NetworkChoice power_saver{.power_saver = true};
  const NetworkChoice both{.metered = true, .power_saver = true};
  // One sync_anyway overrides both reasons at once: our pause under this choice expects resume,
  // not keep_ours.
  const NetworkChoice both_sync_anyway{.metered = true, .power_saver = true, .sync_anyway = true};
  struct Case {
    const char* name;
    NetworkChoice choice;
    bool paused;
    // What the agent remembers, which may be stale: true while paused is false means the pause was
    // lifted elsewhere. With a reason to pause the step is still pause; without one it is forget.
    bool ours;
    PauseStep step;
  };
  const Case cases[] = {
      {"metered, running", metered, false, false, PauseStep::pause},
      {"metered, running, a stale memory of ours", metered, false, true, PauseStep::pause},
      {"metered, our pause", metered, true, true, PauseStep::keep_ours},
      {"metered, the user's pause", metered, true, false, PauseStep::none},
      {"sync anyway, our pause", sync_anyway, true, true, PauseStep::resume},
      {"sync anyway, the user's pause", sync_anyway, true, false, PauseStep::none},
      {"sync anyway, running", sync_anyway, false, false, PauseStep::none},
      {"not metered, our pause", not_metered, true, true, PauseStep::resume},
      {"not metered, our pause resumed by someone else", not_metered, false, true, PauseStep::forget},
      {"not metered, the user's pause", not_metered, true, false, PauseStep::none},
      {"not metered, running", not_metered, false, false, PauseStep::none},
      {"power saving, running", power_saver, false, false, PauseStep::pause},
      {"power saving, our pause", power_saver, true, true, PauseStep::keep_ours},
      {"power saving, the user's pause", power_saver, true, false, PauseStep::none},
      {"both, running", both, false, false, PauseStep::pause},
      {"both, our pause", both, true, true, PauseStep::keep_ours},
      {"both, sync anyway, our pause", both_sync_anyway, true, true, PauseStep::resume},
  };
  for (const auto& c : cases) EXPECT_EQ(network_pause_step(c.choice, c.paused, c.ours), c.step) << c.name;
}

}  // namespace
}  // namespace pelmor::session
