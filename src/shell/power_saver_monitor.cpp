/*
 * Passes GIO's power-saver flag to a callback, once during the call that registers it and then
 * from each property notification whose value differs from the last one told.
 */
#include "shell/power_saver_monitor.h"

#include <gio/gio.h>

#include <optional>

namespace pelmor::shell {
namespace {

struct Follower {
  std::function<void(bool)> on_change;
  // Empty until the first report, so that a starting value of false also differs from it and is
  // told.
  std::optional<bool> told;
};

void tell(GPowerProfileMonitor* monitor, Follower& follower) {
  const bool power_saver = g_power_profile_monitor_get_power_saver_enabled(monitor) != FALSE;
  if (follower.told == power_saver) return;
  // Stored before the callback runs, so a notification raised from inside it is compared with the
  // new value.
  follower.told = power_saver;
  follower.on_change(power_saver);
}

}  // namespace

void follow_power_saver(std::function<void(bool power_saver)> on_change) {
  // Kept, with its follower, for the life of the process.
  GPowerProfileMonitor* monitor = g_power_profile_monitor_dup_default();
  auto* follower = new Follower{std::move(on_change), std::nullopt};
  g_signal_connect(monitor, "notify::power-saver-enabled",
                   G_CALLBACK(+[](GPowerProfileMonitor* source, GParamSpec*, gpointer data) {
                     tell(source, *static_cast<Follower*>(data));
                   }),
                   follower);
  tell(monitor, *follower);
}

}  // namespace pelmor::shell
