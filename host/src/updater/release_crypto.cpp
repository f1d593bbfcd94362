/*
 * Converts digests, keys and signatures between raw bytes and text, and offers a one-call SHA-256
 * over the streamed class. The parsers for keys and signatures decode base64 first and then insist
 * on the exact byte count, so a caller gets either a full fixed-size array or an error. Nothing
 * here checks whether a key or signature is genuine; only its form is tested.
 */
#include "updater/release_crypto.hpp"

// What the platforms share: hex, Base64 and the parsing of keys and signatures. The digest, the
// signature check and the random source are the platform's (release_crypto_openssl.cpp,
// release_crypto_windows.cpp).

namespace mirelvanta::updater {

// The high half of each byte comes first, so 0xAF becomes "af". Artifact statements contain this
// output, so its lower case is part of what gets signed.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

std::expected<Sha256Digest, std::string> sha256_from_hex(std::string_view hex) {
  // The length is checked first, so the loop can read two digits for each of the 32 bytes without
  // passing the end.
  if (hex.size() != 64) return std::unexpected("a SHA-256 must be 64 hex digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    int high = digit(hex[2 * i]);
    int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected("a SHA-256 must be 64 hex digits");
    // For "a7" this gives 10 * 16 + 7 = 167.
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Packs up to three bytes into 24 bits, with zeros for missing ones. The single byte 0x4D
    // gives 0x4D0000, whose 6-bit parts 19, 16, 0, 0 become "TQ==".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0U) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0U);
    text.push_back(kBase64Alphabet[(group >> 18) & 63]);
    text.push_back(kBase64Alphabet[(group >> 12) & 63]);
    text.push_back(left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=');
    text.push_back(left > 2 ? kBase64Alphabet[group & 63] : '=');
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("not base64: the length is not a multiple of 4");
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = base64_value(c) >= 0;
    // Padding only in the last two places, and nothing after it.
    bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!letter && !padding) return std::unexpected("not base64: unexpected character");
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int present = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int value = base64_value(text[i + j]);
      // Padding adds zero bits but is not counted, so `present` tells how many bytes the group
      // holds: 2 letters give one byte, 3 give two, 4 give three. "TQ==" thus returns the single
      // byte 0x4D.
      if (value >= 0) ++present;
      group = (group << 6) | static_cast<std::uint32_t>(value < 0 ? 0 : value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (present > 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (present > 3) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

std::expected<Ed25519PublicKey, std::string> public_key_from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  // The size test also guards the copy below, which writes as many bytes as were decoded into a
  // 32-byte array. An empty text decodes without error and is refused here.
  if (!bytes || bytes->size() != 32) return std::unexpected("the public key is not the base64 of 32 bytes");
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<Ed25519Signature, std::string> signature_from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 64) return std::unexpected("the signature is not the base64 of 64 bytes");
  Ed25519Signature signature{};
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

}  // namespace mirelvanta::updater
