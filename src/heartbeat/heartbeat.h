// The heartbeat: tells the cloud server every two minutes that this device
// is alive, for as long as the program runs.
//
// Each loop is a task on the runtime that its starter can stop (a
// disconnect or a new login stops the previous enrollment's loop at once,
// cancelling a pending sleep or request); otherwise it ends with the
// process. It shares nothing and takes no lock; the sleep between beats is a
// timer and holds no thread. A refused beat or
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
TaskStop start_loop(Runtime& runtime, std::string base_url, std::string token,
                    std::chrono::milliseconds period = std::chrono::seconds(120));

}  // namespace pelmor::heartbeat
