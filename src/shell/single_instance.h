// The single-instance guard on the user's D-Bus session bus: the first agent
// owns "<identifier>.SingleInstance" and serves "ExecuteCallback" and
// "ExecuteCallbackWithToken" on a thread of its own; a later launch calls
// the second (the first when the owner lacks it) and ends. GTK-free.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::shell {

// Runs on the guard's thread, never on the main thread. `activation_token`
// is the later launch's XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID, empty
// when it had none or called "ExecuteCallback".
using GuardCallback =
    std::function<void(std::vector<std::string> argv, std::string cwd, std::string activation_token)>;

// The names the guard uses on the bus, from the application identifier.
struct GuardNames {
  std::string bus_name;     // identifier + ".SingleInstance"
  std::string object_path;  // "/" + bus_name, "." -> "/", "-" -> "_"
};
GuardNames guard_names(std::string_view identifier);
inline constexpr std::string_view guard_interface = "org.SingleInstance.DBus";
inline constexpr std::string_view guard_method = "ExecuteCallback";
// (as argv, s cwd, s activation_token): the launcher's token lets the
// running agent take the focus where the window system asks for one.
inline constexpr std::string_view guard_token_method = "ExecuteCallbackWithToken";

// The launcher's activation token from `environment` (as g_get_environ
// gives it): XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty when
// neither is set or the value is not UTF-8.
std::string activation_token_from(const std::vector<std::string>& environment);

class SingleInstanceGuard {
 public:
  enum class Outcome {
    first,        // this process owns the name and serves calls
    other_runs,   // another process owns it; it has been called
    unavailable,  // no usable session bus: carry on without a guard
  };

  // Connects, exports the callback object and asks for the name without
  // queueing or replacement. When another process owns the name, calls its
  // "ExecuteCallbackWithToken" with `argv` (each argument made valid UTF-8,
  // every invalid sequence replaced by U+FFFD), `cwd` and `activation_token`
  // (on an error, "ExecuteCallback" with `argv` and `cwd`) and waits for the
  // call to end, whatever its outcome. Blocks the calling thread meanwhile.
  static std::unique_ptr<SingleInstanceGuard> start(std::string_view identifier, GuardCallback callback,
                                                    const std::vector<std::string>& argv,
                                                    const std::string& cwd,
                                                    const std::string& activation_token = {});
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  Outcome outcome() const;
  // Why the guard is unavailable, for the one line on standard error.
  const std::string& problem() const;

  // Gives the name up (a successor is about to ask for it). Waits for the
  // bus's answer, so the name is free when it returns.
  void release();

 private:
  SingleInstanceGuard();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::shell
