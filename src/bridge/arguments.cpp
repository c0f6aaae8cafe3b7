/*
 * Copies the requested string members out of a JSON object into a vector in key order, and stops
 * at the first one that cannot be read.
 */
#include "bridge/arguments.h"

namespace pelmor::bridge {

Result<std::vector<std::string>> take_args(std::string_view command, std::span<const std::string_view> keys,
                                           const nlohmann::json& args) {
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    auto error = [&](const std::string& reason) {
      return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: " + reason);
    };
    // Arguments that are not an object yield end() here, so they fail as a missing first key; with
    // no keys they pass unread.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) {
      return error("command " + std::string(command) + " missing required key " + std::string(key));
    }
    try {
      values.push_back(it->get<std::string>());
    } catch (const nlohmann::json::exception& mismatch) {
      // The JSON reader's own description of the type mismatch.
      return error(mismatch.what());
    }
  }
  return values;
}

}  // namespace pelmor::bridge
