/*
 * Turns the Base64 texts of a minisign key and signature into fixed-size records and checks a
 * package's bytes against them, whole or piece by piece. Both routes decode the outer Base64,
 * split the result into lines and decode the binary line, which is Base64 again. They compare key
 * ids before any curve arithmetic and end with the global signature, which ties the trusted
 * comment to the package signature. The piecewise route carries a running digest between calls:
 * make() sets up the kind the signature's algorithm bytes call for, update() feeds it and finish()
 * consumes it.
 */
#include "update/minisign.h"

#include "util/utf8.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace pelmor::update {
namespace {

void init_sodium() {
  // Shared by all callers, so threads arriving together wait for one initialisation. The lambda
  // returns normally even on failure, which counts as done and is not retried.
  static std::once_flag once;
  // Fails only without a random source, which verification does not use.
  std::call_once(once, [] {
    if (sodium_init() < 0) return;
  });
}

// The file's lines: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  // With `<=`, text ending in a line feed yields a last empty line: "a\nb\n" gives "a", "b" and
  // "", and empty text gives one empty line. The parsers therefore test for a minimum number of
  // lines, not an exact one.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// A Base64 line of a minisign file that must hold exactly `size` bytes.
Result<std::string> decode_exact(std::string_view line, size_t size) {
  auto bytes = decode_base64(line);
  // The exact size lets the parsers copy from fixed offsets with no further bounds checks.
  if (!bytes || bytes->size() != size) return fail(std::string(invalid_encoding));
  return bytes;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // Three bytes per full group of four characters, plus three for an incomplete last group: 56
  // characters get 45 bytes, of which 42 are used.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still return 0, so the
  // end must also be compared with the end of the text. No characters are ignored, so a line feed
  // inside the text is refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const size_t offset = end ? static_cast<size_t>(end - text.data()) : 0;
    // Stopping at the very end means the text ran out, as "AAA" does for lack of padding. "AB*D"
    // stops at offset 2 instead and reports symbol 42.
    if (offset >= text.size()) return fail("Invalid Base64 length or padding");
    return fail("Invalid Base64 symbol " + std::to_string(static_cast<unsigned char>(text[offset])) +
                ", offset " + std::to_string(offset) + ".");
  }
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2) return fail(std::string(invalid_encoding));
  // 2 algorithm bytes, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  auto bytes = decode_exact(lines[1], 42);
  if (!bytes) return fail(bytes.error());
  // The comparison is case-sensitive: a key carries "Ed" whichever form its signatures take, and
  // "ED" is refused here.
  if (bytes->compare(0, 2, "Ed") != 0) return fail(std::string(unsupported_algorithm));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  const auto lines = lines_of(file_text);
  if (lines.size() < 4) return fail(std::string(invalid_encoding));
  // 2 algorithm bytes, 8 of key id and 64 of signature.
  auto bytes = decode_exact(lines[1], 74);
  if (!bytes) return fail(bytes.error());
  Signature signature;
  if (bytes->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (bytes->compare(0, 2, "Ed") != 0) {
    return fail(std::string(unsupported_algorithm));
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  if (!lines[2].starts_with(trusted_prefix)) return fail(std::string(invalid_encoding));
  // Kept byte for byte, because the global signature covers it; the prefix and a closing carriage
  // return are not part of it.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_exact(lines[3], 64);
  if (!global) return fail(global.error());
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

namespace {

// A minisign file given as Base64 text: decoded, checked as UTF-8, then
// read by `parse`; `what` names it in the error ("public key").
template <class T>
Result<T> read_base64_file(std::string_view base64_text, const std::string& what,
                           Result<T> (*parse)(std::string_view)) {
  auto text = decode_base64(base64_text);
  if (!text) return fail(text.error());
  if (!is_utf8(*text)) {
    return fail("failed to decode " + what + " `" + std::string(base64_text) +
                "` as UTF-8; give the contents of the " + what + " file as a string");
  }
  // The parsers copy what they keep, so `text` may go when this returns.
  return parse(*text);
}

}  // namespace

Result<PublicKey> read_public_key_setting(std::string_view base64_text) {
  return read_base64_file<PublicKey>(base64_text, "public key", parse_public_key);
}

Result<Signature> read_signature_text(std::string_view base64_text) {
  return read_base64_file<Signature>(base64_text, "signature", parse_signature);
}

namespace {

// The Ed25519 signature over `message` (the bytes, or their digest), then
// the global signature over the signature bytes and the trusted comment.
Status check_signatures(std::string_view message, const PublicKey& key, const Signature& signature) {
  if (crypto_sign_verify_detached(signature.signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0) {
    return fail(std::string(verification_failed));
  }
  // The 64 signature bytes come first, then the comment with no separator: a 20-byte comment makes
  // 84 bytes.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(verification_failed));
  }
  return {};
}

}  // namespace

Status verify(std::string_view bytes, const PublicKey& key, const Signature& signature) {
  init_sodium();
  // A matching id proves nothing by itself; it lets a mixed-up key be reported as such instead of
  // as a failed signature.
  if (signature.key_id != key.key_id) return fail(std::string(different_key));
  if (!signature.prehashed) return check_signatures(bytes, key, signature);
  // The full 64-byte digest, unkeyed, becomes the signed message; another length would match no
  // signature.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return check_signatures({reinterpret_cast<const char*>(digest.data()), digest.size()}, key, signature);
}

// Defined here because the header sees only the forward declaration of EVP_MD_CTX.
void PackageVerifier::FreeDigest::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

PackageVerifier::PackageVerifier(PublicKey key, Signature signature)
    : key_(key), signature_(std::move(signature)) {
  if (signature_.prehashed) {
    crypto_generichash_init(&digest_, nullptr, 0, crypto_generichash_BYTES_MAX);
    return;
  }
  message_.reset(EVP_MD_CTX_new());
  // R and the key must enter the hash before the first piece. Any failed step leaves the flag
  // false, which finish() turns into a refusal.
  message_ok_ = message_ && EVP_DigestInit_ex(message_.get(), EVP_sha512(), nullptr) == 1 &&
                EVP_DigestUpdate(message_.get(), signature_.signature.data(), 32) == 1 &&  // R
                EVP_DigestUpdate(message_.get(), key_.key.data(), key_.key.size()) == 1;
}

Result<PackageVerifier> PackageVerifier::make(std::string_view signature_text,
                                              std::string_view public_key_setting) {
  init_sodium();
  auto key = read_public_key_setting(public_key_setting);
  if (!key) return fail(key.error());
  auto signature = read_signature_text(signature_text);
  if (!signature) return fail(signature.error());
  if (signature->key_id != key->key_id) return fail(std::string(different_key));
  return PackageVerifier(*key, std::move(*signature));
}

// Where the pieces are cut does not matter, only their order: "ab" then "c" hashes like "abc". A
// failed hash update is remembered and later pieces are skipped.
void PackageVerifier::update(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  if (signature_.prehashed) {
    crypto_generichash_update(&digest_, bytes, piece.size());
  } else if (message_ok_) {
    message_ok_ = EVP_DigestUpdate(message_.get(), bytes, piece.size()) == 1;
  }
}

Status PackageVerifier::finish() {
  if (signature_.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&digest_, digest.data(), digest.size());
    return check_signatures({reinterpret_cast<const char*>(digest.data()), digest.size()}, key_, signature_);
  }
  // Ed25519 over a message given in pieces: with h = SHA-512(R || A || M)
  // mod L, the signature (R, S) holds when S is canonical and R = [S]B -
  // [h]A. libsodium's group operations refuse keys and points outside the
  // prime-order subgroup and small-order ones, so this is at least as strict
  // as its one-shot verification.
  const unsigned char* r = signature_.signature.data();
  const unsigned char* s = r + 32;
  std::array<unsigned char, 64> wide{};
  // The reduction takes 64 bytes, so S is padded with zeros at its high, little-endian end. Only
  // an S below L comes out unchanged: L + 5 would become 5 and fail the comparison below.
  std::copy(s, s + 32, wide.begin());
  std::array<unsigned char, 32> reduced{};
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  std::array<unsigned char, 64> hash{};
  unsigned int hash_size = 0;
  // Testing the flag first keeps a null context from reaching the final call.
  if (!message_ok_ || EVP_DigestFinal_ex(message_.get(), hash.data(), &hash_size) != 1 ||
      hash_size != hash.size()) {
    return fail(std::string(verification_failed));
  }
  std::array<unsigned char, 32> h{}, s_b{}, h_a{}, expected_r{};
  crypto_core_ed25519_scalar_reduce(h.data(), hash.data());
  // Each step runs only if those before it succeeded, so no output is used after a failure. The
  // noclamp variants matter: clamping would alter the bits of S and h and break the equation.
  const bool holds = sodium_memcmp(reduced.data(), s, 32) == 0 && crypto_core_ed25519_is_valid_point(r) == 1 &&
                     crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s) == 0 &&
                     crypto_scalarmult_ed25519_noclamp(h_a.data(), h.data(), key_.key.data()) == 0 &&
                     crypto_core_ed25519_sub(expected_r.data(), s_b.data(), h_a.data()) == 0 &&
                     sodium_memcmp(expected_r.data(), r, 32) == 0;
  if (!holds) return fail(std::string(verification_failed));
  // The global signature is over a short text: the one-shot check does it.
  std::string global_message(signature_.signature.begin(), signature_.signature.end());
  // Must stay the same bytes as in check_signatures, or the two routes would disagree.
  global_message += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key_.key.data()) != 0) {
    return fail(std::string(verification_failed));
  }
  return {};
}

Status verify_package(std::string_view bytes, std::string_view signature_text,
                      std::string_view public_key_setting) {
  // The key is read before the signature, as in make(), so when both are bad either route reports
  // the key's error.
  auto key = read_public_key_setting(public_key_setting);
  if (!key) return fail(key.error());
  auto signature = read_signature_text(signature_text);
  if (!signature) return fail(signature.error());
  return verify(bytes, *key, *signature);
}

}  // namespace pelmor::update
