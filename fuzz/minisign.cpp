// minisign texts from outside: a signature (file or its Base64, as a manifest
// carries it) and a public key, checked against fixed bytes.
#include "update/minisign.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view dev_key =
    "untrusted comment: minisign public key 370D5FD717DA0A1F\n"
    "RWQfCtoX118NN+/sal+uLK6g/ubDIkbBKtm5PrDyacQsiegdSJhTS53k\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor::update;
  static const PublicKey key = *parse_public_key(dev_key);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)parse_public_key(text);
  (void)read_public_key_setting(text);
  for (const auto& signature : {parse_signature(text), read_signature_text(text)}) {
    if (!signature) continue;
    // One signature never vouches for two different contents.
    if (verify("pelmor", key, *signature) && verify("pelmoR", key, *signature)) std::abort();
  }
  return 0;
}
