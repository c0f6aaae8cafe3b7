#include "update/minisign.h"

#include "util/utf8.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace pelmor::update {
namespace {

void init_sodium() {
  static std::once_flag once;
  // Fails only without a random source, which verification does not use.
  std::call_once(once, [] {
    if (sodium_init() < 0) return;
  });
}

// The file's lines: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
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
  if (!bytes || bytes->size() != size) return fail(std::string(invalid_encoding));
  return bytes;
}

bool is_utf8(std::string_view text) { return utf8_lossy(text) == text; }

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  init_sodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const size_t offset = end ? static_cast<size_t>(end - text.data()) : 0;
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
  auto bytes = decode_exact(lines[1], 42);
  if (!bytes) return fail(bytes.error());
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
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_exact(lines[3], 64);
  if (!global) return fail(global.error());
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<PublicKey> read_public_key_setting(std::string_view base64_text) {
  auto text = decode_base64(base64_text);
  if (!text) return fail(text.error());
  if (!is_utf8(*text)) {
    return fail("failed to decode public key `" + std::string(base64_text) +
                "` as UTF-8; give the contents of the public key file as a string");
  }
  return parse_public_key(*text);
}

Result<Signature> read_signature_text(std::string_view base64_text) {
  auto text = decode_base64(base64_text);
  if (!text) return fail(text.error());
  if (!is_utf8(*text)) {
    return fail("failed to decode signature `" + std::string(base64_text) +
                "` as UTF-8; give the contents of the signature file as a string");
  }
  return parse_signature(*text);
}

Status verify(std::string_view bytes, const PublicKey& key, const Signature& signature) {
  init_sodium();
  if (signature.key_id != key.key_id) return fail(std::string(different_key));
  int outcome;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    outcome =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    outcome = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                          key.key.data());
  }
  if (outcome != 0) return fail(std::string(verification_failed));
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return fail(std::string(verification_failed));
  }
  return {};
}

Status verify_package(std::string_view bytes, std::string_view signature_text,
                      std::string_view public_key_setting) {
  auto key = read_public_key_setting(public_key_setting);
  if (!key) return fail(key.error());
  auto signature = read_signature_text(signature_text);
  if (!signature) return fail(signature.error());
  return verify(bytes, *key, *signature);
}

}  // namespace pelmor::update
