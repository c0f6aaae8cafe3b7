/*
 * Escapes byte by byte rather than by character, so a letter of two UTF-8 bytes comes out as two
 * escapes.
 */
#include "syncthing/text.h"

#include <cstdint>

namespace pelmor::syncthing {

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // "." and ".." would be folded away as dot segments of the path.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved && !dots_only) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F and becomes "%2F". The unsigned copy keeps bytes above 0x7F
      // from indexing before the table.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace pelmor::syncthing
