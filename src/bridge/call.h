// One call from the page to the core, as the bridge hands it to the
// dispatcher. GTK-free so that the command layer and its tests need no GUI.
#pragma once

#include "util/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace pelmor::bridge {

// The answer: compact JSON text of the value, or the error text. Called
// exactly once, from any thread; the shell sends it on from that thread.
using Reply = std::function<void(Result<std::string>)>;

struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // empty object when the page gave none
  Reply reply;
};

// Returns true when it took charge of the call (it may move from it);
// false lets the bridge answer "Command <name> not found".
using Dispatcher = std::function<bool(Call&)>;

}  // namespace pelmor::bridge
