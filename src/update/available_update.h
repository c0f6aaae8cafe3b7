// The update component's record of an offer found by a check; lives in
// AppState until install_update takes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmor {

struct AvailableUpdate {
  std::string version;  // re-printed after parsing, without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as the manifest gave it
  std::string url;
  std::string signature;  // Base64 of the whole minisign signature file
  std::string raw_manifest;
  // What the check ran with, so the download asks and verifies the same way.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::string public_key;  // the public-key setting (Base64 of the key file)
};

}  // namespace pelmor
