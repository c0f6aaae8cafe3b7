// A message from the page: the bridge reads it into a call, then each
// command of the table takes its arguments from it.
#include "bridge/arguments.h"
#include "bridge/message.h"
#include "commands/commands.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto commands = pelmor::commands::command_keys();
  auto call = pelmor::bridge::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  if (!call->args.is_object()) std::abort();
  for (const auto& command : commands) {
    const auto args = pelmor::bridge::take_args(command.name, command.keys, call->args);
    if (args && args->size() != command.keys.size()) std::abort();
  }
  return 0;
}
