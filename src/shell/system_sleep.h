// The machine's sleep, through systemd-logind on the system bus
// (org.freedesktop.login1, org.freedesktop.login1(5)): its PrepareForSleep
// signal, and an inhibitor lock ("idle", mode "block") that keeps the idle
// machine from suspending while files move. A lid close or an explicit
// suspend is never held back: only "idle" is inhibited.
//
// Without a system bus or logind, said once on standard error; nothing
// else fails.
//
// Threads: main thread only; the bus's news arrives on the main loop.
#pragma once

#include <functional>

namespace pelmor::shell {

// Calls `on_change` on the main loop with true when the machine is about to
// sleep and false when it has woken, for the life of the process.
void follow_sleep(std::function<void(bool going_to_sleep)> on_change);

// Holds the idle inhibitor, or lets it go (its descriptor closed). Asking
// for what holds already changes nothing; one lock at most is held.
void hold_idle_inhibitor(bool hold);

}  // namespace pelmor::shell
