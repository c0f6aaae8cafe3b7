// The heartbeat: tells the cloud server every two minutes that this device
// is alive, for as long as the program runs.
//
// Each loop is a detached task on the runtime; nobody can wait for it or
// stop it (it ends with the runtime). It shares nothing and takes no lock;
// the sleep between beats is a timer and holds no thread. A refused beat or
// an unreachable server only writes one line on standard error:
//   "[pelmor-connect] heartbeat: <why>\n"
// and the loop goes on at its normal pace.
#pragma once

#include "runtime/runtime.h"

#include <chrono>
#include <string>

namespace pelmor::heartbeat {

// Beats at once, then `period` after the end of each attempt. The period is
// a parameter for tests only; the agent always uses the default.
void start_loop(Runtime& runtime, std::string base_url, std::string token,
                std::chrono::milliseconds period = std::chrono::seconds(120));

}  // namespace pelmor::heartbeat
