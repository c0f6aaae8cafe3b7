// The bodies of the commands, one function per command. Each takes the page's
// arguments in the table's order and answers compact JSON text or an error.
#pragma once

#include "commands/commands.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace pelmor::commands {

// The configuration as the agent holds it in memory; reads no file.
Result<std::string> get_local_state(Context& context, std::vector<std::string> args);

}  // namespace pelmor::commands
