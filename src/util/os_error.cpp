#include "util/os_error.h"

#include <system_error>

namespace pelmor {

std::string os_error_text(int error_number) {
  // The generic category's message is strerror's text, without its static buffer.
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace pelmor
