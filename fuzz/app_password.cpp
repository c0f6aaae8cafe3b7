// The cloud server's answer to the app-password call.
#include "cloud/cloud.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// Hands the fuzzer's raw bytes to the parser and aborts if it fails with an unlisted error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result =
      pelmor::cloud::read_app_password(std::string_view(reinterpret_cast<const char*>(data), size));
  // A parsed result passes unchecked; any new error text must be added here.
  if (!result && result.error() != "error decoding response body" && result.error() != "no_apppassword") {
    std::abort();
  }
  return 0;
}
