// The operating system's wording of a failure, as the user sees it.
#pragma once

#include <string>

namespace pelmor {

// "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace pelmor
