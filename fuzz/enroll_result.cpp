// The cloud server's answer to the enrollment call.
#include "cloud/cloud.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result =
      pelmor::cloud::parse_enroll_result(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result && result.error() != "error decoding response body") std::abort();
  return 0;
}
