// Taking a command's arguments from the page's argument object.
#pragma once

#include "util/result.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::bridge {

// The values of `keys`, in that order, each a JSON string of `args`; members
// not asked for are ignored. Fails with the bridge's argument error naming
// the first key that is missing or not a string.
Result<std::vector<std::string>> take_args(std::string_view command, std::span<const std::string_view> keys,
                                           const nlohmann::json& args);

}  // namespace pelmor::bridge
