// The update endpoint's answer: the manifest read as the updater reads it,
// then its version and the platform entry for each package kind.
#include "update/manifest.h"
#include "update/semver.h"
#include "util/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor::update;
  const auto value = pelmor::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded()) return 0;
  const auto manifest = read_manifest(value);
  if (!manifest) return 0;
  // A manifest is only read with a version it can order offers by, kept as printed.
  const auto version = parse_version(manifest->version);
  if (!version || to_string(*version) != manifest->version) std::abort();
  if (compare(*version, *version) != std::strong_ordering::equal) std::abort();
  if (manifest->pub_date && !check_rfc3339(*manifest->pub_date)) std::abort();
  for (const std::string_view kind : {"deb", "rpm", "appimage", ""}) (void)choose_entry(*manifest, kind);
  return 0;
}
