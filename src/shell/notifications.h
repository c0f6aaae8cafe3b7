// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus, over GDBus).
//
// Threads: main thread; the call is not waited for, its answer arrives on
// the main loop. Where no service answers, nothing is shown and nothing
// fails: the first such failure is said once on standard error.
#pragma once

#include <string>

namespace pelmor::shell {

// Asks the service to show `summary` and `body` under `app_name`.
void send_notification(const std::string& app_name, const std::string& summary, const std::string& body);

}  // namespace pelmor::shell
