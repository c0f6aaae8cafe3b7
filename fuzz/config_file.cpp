// config.json as the agent reads it at start. A record it accepts must come
// back unchanged through the text the agent would write for it.
#include "creds/config_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = pelmor::parse_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const auto text = pelmor::config_file_text(*config);
  if (!text) std::abort();
  const auto again = pelmor::parse_config_text(*text);
  if (!again || *again != *config) std::abort();
  return 0;
}
