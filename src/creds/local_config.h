// LocalConfig: what the agent remembers between runs about this computer's
// enrollment. The default record stands for a device that is not enrolled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmor {

struct LocalConfig {
  bool enrolled = false;
  std::string sync_folder_path;
  std::int64_t device_id = 0;
  std::string device_name;
  std::string folder_id;
  std::string server_device_id;
  std::vector<std::string> server_addresses;
  std::string syncthing_api_key;

  bool operator==(const LocalConfig&) const = default;
};

// The page form: compact JSON, the eight keys in declaration order.
std::string page_form(const LocalConfig& config);

}  // namespace pelmor
