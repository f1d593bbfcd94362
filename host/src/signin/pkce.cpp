/*
 * Makes the random secrets of a sign-in and the hashed and Base64 forms they travel in, on top of
 * the updater's cryptography. Random bytes become base64url text, and the PKCE challenge is the
 * hash of that text, not of the raw bytes behind it. No state is kept between calls, and a failing
 * random source comes back as its error text.
 */
#include "signin/pkce.hpp"

#include <array>

#include "updater/release_crypto.hpp"

namespace mirelvanta::signin {

namespace {

// 32 bytes give 44 Base64 characters; the last is '=' and is dropped, which leaves 43.
std::expected<std::string, std::string> random_token(std::size_t bytes) {
  std::array<std::uint8_t, 64> buffer{};
  if (bytes > buffer.size()) return std::unexpected("random token too long");
  const std::span<std::uint8_t> taken(buffer.data(), bytes);
  if (auto filled = updater::random_bytes(taken); !filled) return std::unexpected(filled.error());
  auto token = base64url(taken);
  // The bytes are a secret's: not left behind on the stack.
  volatile std::uint8_t* wipe = buffer.data();
  // Writes through a volatile pointer may not be optimised away, though the buffer is not read
  // again.
  for (std::size_t i = 0; i < buffer.size(); ++i) wipe[i] = 0;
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

std::string base64_encode(std::span<const unsigned char> bytes) { return updater::base64_encode(bytes); }

bool base64_decode(std::string_view text, std::string& out) {
  // Cleared first, so a failed decode leaves `out` empty; `text` must therefore not view `out`
  // itself.
  out.clear();
  auto bytes = updater::base64_decode(text);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

std::string s256_challenge(std::string_view verifier) { return base64url(updater::sha256(verifier)); }

std::string sha256_hex(std::string_view text) { return updater::to_hex(updater::sha256(text)); }

std::expected<PkcePair, std::string> make_pkce() {
  auto verifier = random_token(32);
  if (!verifier) return std::unexpected(verifier.error());
  PkcePair pair;
  pair.challenge = s256_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

std::expected<std::string, std::string> make_state() { return random_token(32); }

}  // namespace mirelvanta::signin
