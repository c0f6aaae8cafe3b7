// The update manifest: what the endpoint serves, read into a record, and the
// choice of the platform entry for this installation.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include "util/result.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;  // as parsed and re-printed: no leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Static form; empty optional for the dynamic form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> dynamic_entry;
};

// The JSON value of a manifest; the error is the reader's text (e.g. "the
// `url` field was not set on the updater response").
Result<Manifest> read_manifest(const nlohmann::json& value);

// The keys tried for a package kind, in order: linux-x86_64-<kind> (a known
// kind only), then linux-x86_64.
std::vector<std::string> platform_keys(std::string_view package_kind);

// The dynamic entry, or the first present of platform_keys; otherwise the
// "None of the fallback platforms ..." text.
Result<PlatformEntry> choose_entry(const Manifest& manifest, std::string_view package_kind);

// RFC 3339 date-time ("2024-05-01T12:00:00Z", "…+02:00", fractions allowed);
// the error is the parser's message.
Status check_rfc3339(std::string_view text);

}  // namespace pelmor::update
