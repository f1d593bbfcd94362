/*
 * Produces the random and hashed strings of a PKCE sign-in, along with the base64 and hex
 * conversions they rest on. Random bytes from OpenSSL become URL-safe text, and the challenge is
 * the hash of that text. A failing random source is passed up as a reason text, so no pair or
 * state is made without it.
 */
#include "signin/pkce.hpp"

#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace mirelvanta::signin {

namespace {

// 32 bytes encode to 44 characters with one "=", which leaves a token of 43.
std::expected<std::string, std::string> random_token(std::size_t bytes) {
  std::array<unsigned char, 64> buffer{};
  if (bytes > buffer.size()) return std::unexpected("random token too long");
  if (RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) return std::unexpected("the random source failed");
  auto token = base64url(std::span(buffer.data(), bytes));
  // Unlike a plain fill of a buffer about to go out of scope, this wipe is not optimised away.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return token;
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  // Every started group of three bytes takes four characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a terminating null, which lands on the string's own.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
  }
  return out;
}

// The output is meaningful only after true; when the decoder itself fails, it keeps its full,
// unfinished size.
bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Padding may fill the last place or the last two, so "ab=c" is refused. The strict check
    // comes first because EVP_DecodeBlock would trim surrounding whitespace.
    const bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!alnum && c != '+' && c != '/' && !pad) return false;
  }
  out.resize(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // The decoder counts padding as bytes: "TQ==" reports 3, and taking off 2 leaves the single byte
  // "M".
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with('=')) size -= 1;
  out.resize(size);
  return true;
}

// Hashes the verifier's text, not the random bytes behind it, as the S256 method requires.
std::string s256_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::expected<PkcePair, std::string> make_pkce() {
  auto verifier = random_token(32);
  if (!verifier) return std::unexpected(verifier.error());
  PkcePair pair;
  // Computed before the move below, which would leave nothing dependable to hash.
  pair.challenge = s256_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

// Drawn separately from the verifier, so neither value reveals the other.
std::expected<std::string, std::string> make_state() { return random_token(32); }

}  // namespace mirelvanta::signin
