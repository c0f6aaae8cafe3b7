// minisign public keys and signatures, and the proof that a package was
// signed by the holder of the updater's key. Ed25519 and BLAKE2b come from
// libsodium.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include "util/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor::update {

inline constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view different_key =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view verification_failed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // line 3 without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; the error names the offset of the first bad
// character.
Result<std::string> decode_base64(std::string_view text);

// The text of a minisign public-key file (comment line, key line).
Result<PublicKey> parse_public_key(std::string_view file_text);
// The text of a minisign signature file (four lines).
Result<Signature> parse_signature(std::string_view file_text);

// The updater's public-key setting and a manifest's signature text: both the
// Base64 of the whole file.
Result<PublicKey> read_public_key_setting(std::string_view base64_text);
Result<Signature> read_signature_text(std::string_view base64_text);

// Key id, the signature over the bytes (or their digest), then the global
// signature over the signature bytes and the trusted comment.
Status verify(std::string_view bytes, const PublicKey& key, const Signature& signature);

// All of the above, from the setting and the manifest's text.
Status verify_package(std::string_view bytes, std::string_view signature_text,
                      std::string_view public_key_setting);

}  // namespace pelmor::update
