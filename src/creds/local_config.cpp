#include "creds/local_config.h"

#include <nlohmann/json.hpp>

namespace pelmor {

nlohmann::ordered_json to_ordered_json(const LocalConfig& config) {
  nlohmann::ordered_json json;
  json["enrolled"] = config.enrolled;
  json["sync_folder_path"] = config.sync_folder_path;
  json["device_id"] = config.device_id;
  json["device_name"] = config.device_name;
  json["folder_id"] = config.folder_id;
  json["server_device_id"] = config.server_device_id;
  json["server_addresses"] = config.server_addresses;
  json["syncthing_api_key"] = config.syncthing_api_key;
  return json;
}

std::string page_form(const LocalConfig& config) {
  // Texts come from JSON or from the file system; a stray invalid byte is
  // shown as U+FFFD rather than failing the answer.
  return to_ordered_json(config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelmor
