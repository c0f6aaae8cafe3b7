// Text into a Syncthing URL: an ID must never change the URL's structure.
#pragma once

#include <string>
#include <string_view>

namespace pelmor::syncthing {

// Percent-encodes everything outside RFC 3986's unreserved set, so the text
// stays one path segment or one query value. Device and folder IDs made of
// letters, digits and '-' come out unchanged; "." and ".." are encoded
// whole, since they would otherwise be taken as dot segments.
std::string percent_encode(std::string_view text);

}  // namespace pelmor::syncthing
