// A message from the page: the bridge reads it into a call, then a command
// takes its arguments. The key lists are those of the page's commands.
#include "bridge/arguments.h"
#include "bridge/message.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 3> login_keys = {"username", "password", "deviceName"};
constexpr std::array<std::string_view, 1> folder_keys = {"folderPath"};
constexpr std::array<std::string_view, 1> report_keys = {"message"};
constexpr std::array<std::span<const std::string_view>, 4> key_lists = {std::span<const std::string_view>(),
                                                                        login_keys, folder_keys, report_keys};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = pelmor::bridge::parse_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  if (!call->args.is_object()) std::abort();
  for (const auto keys : key_lists) {
    const auto args = pelmor::bridge::take_args(call->name, keys, call->args);
    if (args && args->size() != keys.size()) std::abort();
  }
  return 0;
}
