// Operations return a value or an error text; no other failure channel
// crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pelmor {

template <class T>
using Result = std::expected<T, std::string>;

// Success carries nothing; failure carries the error text.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace pelmor
