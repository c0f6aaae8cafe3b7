/*
 * Empties the slot before killing, so a second caller finds nothing and returns without a kill.
 */
#include "commands/sidecar_slot.h"

#include "syncthing/sidecar.h"

namespace pelmor::commands {

boost::asio::awaitable<void> stop_stored_sidecar(Context& context) {
  std::optional<ChildHandle> child = context.state.syncthing_child.take();
  if (child) (void)co_await syncthing::kill_tree(std::move(*child));
}

}  // namespace pelmor::commands
