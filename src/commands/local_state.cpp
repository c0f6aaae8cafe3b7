/*
 * Gives the page a copy of the current configuration, rendered by page_form.
 */
#include "commands/command_bodies.h"

namespace pelmor::commands {

Result<std::string> get_local_state(Context& context, Args) { return page_form(context.state.config.copy()); }

}  // namespace pelmor::commands
