// Reading outside bytes as UTF-8 without failing.
#pragma once

#include <string>
#include <string_view>

namespace pelmor {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the usual "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelmor
