// Outside bytes as UTF-8: checked, or read without failing.
#pragma once

#include <string>
#include <string_view>

namespace pelmor {

// Whether `bytes` is UTF-8 as the Unicode standard defines it: no overlong
// forms, no surrogates, nothing above U+10FFFF; a NUL byte is U+0000.
bool is_utf8(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the usual "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelmor
