/*
 * Passes the monitor's metered flag to a callback, first during the call itself and then from the
 * property's notify signal; both paths go through tell, which drops repeats.
 */
#include "shell/network_monitor.h"

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace pelmor::shell {
namespace {

struct Follower {
  std::function<void(bool)> on_change;
  std::optional<bool> told;
};

void tell(GNetworkMonitor* monitor, Follower& follower) {
  const bool metered = g_network_monitor_get_network_metered(monitor) != FALSE;
  // An empty `told` equals neither true nor false, so the first call gets through even when the
  // flag is false; a second false then stops here.
  if (follower.told == metered) return;
  follower.told = metered;
  follower.on_change(metered);
}

}  // namespace

void follow_metered_network(std::function<void(bool metered)> on_change) {
  // The default monitor is GIO's, alive for the process; so is the follower.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  auto* follower = new Follower{std::move(on_change), std::nullopt};
  g_signal_connect(monitor, "notify::network-metered",
                   G_CALLBACK(+[](GNetworkMonitor* source, GParamSpec*, gpointer data) {
                     tell(source, *static_cast<Follower*>(data));
                   }),
                   follower);
  tell(monitor, *follower);
}

}  // namespace pelmor::shell
