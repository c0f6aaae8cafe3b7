// Small text helpers of the Syncthing client: what goes into a command line
// or a URL must be valid UTF-8 and must not change the URL's structure.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::syncthing {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (the usual "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

// Percent-encodes everything outside RFC 3986's unreserved set, so the text
// stays one path segment or one query value. Device and folder IDs made of
// letters, digits and '-' come out unchanged; "." and ".." are encoded
// whole, since they would otherwise be taken as dot segments.
std::string percent_encode(std::string_view text);

}  // namespace pelmor::syncthing
