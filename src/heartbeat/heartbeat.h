// The heartbeat: tells the cloud server every two minutes that this device
// is alive, for as long as the program runs. A beat that gets no answer
// within its time limit fails with the client's text for no answer.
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
#include <memory>
#include <optional>
#include <string>

namespace pelmor::heartbeat {

// The standard pace: a beat every two minutes, each given up after 30 s.
inline constexpr std::chrono::seconds standard_period{120};
inline constexpr std::chrono::seconds standard_time_limit{30};

// Asks a loop for a beat now (the machine has just woken from sleep); its
// pace then runs from that beat. Copies share one switch; ask() from any
// thread, any number of times: asks made while the loop beats make one beat.
class BeatNow {
 public:
  explicit BeatNow(Runtime& runtime);
  void ask() const;

  struct State;
  std::shared_ptr<State> state;
};

// Beats at once, then every `period`, measured from the start of each
// beat; each beat is given up after `time_limit` (shorter than the period,
// so the beats keep their pace however the server answers). The agent
// passes the standard pace, which a test build may shorten
// (session::heartbeat_period, session::heartbeat_time_limit). With
// `beat_now`, a beat is also made whenever it is asked.
TaskStop start_loop(Runtime& runtime, std::string base_url, std::string token,
                    std::chrono::milliseconds period = standard_period,
                    std::chrono::milliseconds time_limit = standard_time_limit,
                    std::optional<BeatNow> beat_now = std::nullopt);

}  // namespace pelmor::heartbeat
