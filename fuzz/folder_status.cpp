// Syncthing's answers to GET /rest/db/status and /rest/system/connections,
// read as folder_status reads them. The input is three parts split at NUL
// bytes: the server's device ID, the status body, the connections body.
#include "syncthing/rest_client.h"
#include "util/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

std::string_view take_part(std::string_view& rest) {
  const auto end = rest.find('\0');
  const auto part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto device_id = take_part(rest);
  const auto status_body = take_part(rest);
  const auto connections_body = rest;
  const auto status = pelmor::parse_json_text(status_body);
  if (status.is_discarded()) return 0;
  auto connections = pelmor::parse_json_text(connections_body);
  if (connections.is_discarded()) connections = nlohmann::json();
  const auto result = pelmor::syncthing::read_folder_status(status, connections, device_id);
  if (result.state.empty() && !(status.is_object() && status.contains("state"))) std::abort();
  return 0;
}
