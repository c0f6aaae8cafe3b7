// Whether the desktop saves power, through GIO's power-profile monitor
// (its "power-saver-enabled" property; on a desktop, power-profiles-daemon's
// "ActiveProfile" on the system bus being "power-saver").
// GIO_USE_POWER_PROFILE_MONITOR chooses the monitor's back end.
//
// Threads: main thread; the monitor's changes arrive on the main loop.
#pragma once

#include <functional>

namespace pelmor::shell {

// Calls `on_change` with the power-saver flag now, then with each new value
// (never twice the same), for the life of the process. Main thread.
void follow_power_saver(std::function<void(bool power_saver)> on_change);

}  // namespace pelmor::shell
