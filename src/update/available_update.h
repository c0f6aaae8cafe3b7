// The update component's record of an offer found by a check; lives in
// AppState until install_update takes it.
#pragma once

#include <optional>
#include <string>

namespace pelmor {

struct AvailableUpdate {
  std::string version;  // re-printed after parsing, without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  std::string raw_manifest;
};

}  // namespace pelmor
