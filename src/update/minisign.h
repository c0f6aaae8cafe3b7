// minisign public keys and signatures, and the proof that a package was
// signed by the holder of the updater's key. Ed25519 and BLAKE2b come from
// libsodium; the SHA-512 of a package checked in pieces from OpenSSL's
// libcrypto, whose vectorised SHA-512 is 1.4 to 1.7 times as fast here as
// libsodium's portable one (libcurl loads libcrypto anyway).
//
// Threads: pure functions, safe from any thread.
#pragma once

#include "util/result.h"

#include <openssl/types.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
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

// The same proof for a package that is never held whole: the pieces go,
// in order, into the prehashed form's BLAKE2b-512 state ("ED") or into the
// SHA-512 state of the Ed25519 equation itself ("Ed", whose signature
// covers the bytes), so either form is checked without the package in
// memory.
class PackageVerifier {
 public:
  // Key, signature and key id as verify_package checks them, in that order.
  static Result<PackageVerifier> make(std::string_view signature_text, std::string_view public_key_setting);

  bool prehashed() const { return signature_.prehashed; }
  // The next piece of the package.
  void update(std::string_view piece);
  // The signatures over the pieces given; call once.
  Status finish();

 private:
  struct FreeDigest {
    void operator()(EVP_MD_CTX* context) const;
  };
  PackageVerifier(PublicKey key, Signature signature);
  PublicKey key_;
  Signature signature_;
  crypto_generichash_state digest_{};  // "ED"
  // "Ed": SHA-512 of R, the key and the bytes; null if it could not be set
  // up, and then nothing verifies.
  std::unique_ptr<EVP_MD_CTX, FreeDigest> message_;
  bool message_ok_ = false;
};

}  // namespace pelmor::update
