// The agent's lines on standard error, one subsystem at a time:
// "[pelmor-connect] <subsystem>: <text>". Each subsystem names itself once,
// `constexpr Log log{"tray"};`, and says its lines through it.
//
// Threads: any. A line goes out in one write(2), so lines of several
// threads or processes sharing the stream never interleave.
#pragma once

#include <string_view>

namespace pelmor {

class Log {
 public:
  constexpr explicit Log(std::string_view subsystem) : subsystem_(subsystem) {}
  void say(std::string_view text) const;

 private:
  std::string_view subsystem_;
};

}  // namespace pelmor
