// Whether the desktop's network connection is metered, through GIO's
// network monitor (its "network-metered" property; on a desktop with
// NetworkManager, the "Metered" property NetworkManager publishes on the
// system bus). GIO_USE_NETWORK_MONITOR chooses the monitor's back end.
//
// Threads: main thread; the monitor's changes arrive on the main loop.
#pragma once

#include <functional>

namespace pelmor::shell {

// Calls `on_change` with the metered flag now, then with each new value
// (never twice the same), for the life of the process. Main thread.
void follow_metered_network(std::function<void(bool metered)> on_change);

}  // namespace pelmor::shell
