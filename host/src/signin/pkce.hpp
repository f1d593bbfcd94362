#pragma once

// PKCE (RFC 7636, S256) and the sign-in state, from the system's random source (the release
// cryptography's: OpenSSL on Linux, BCrypt on Windows).

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mirelvanta::signin {

struct PkcePair {
  std::string verifier;   // 43 characters of base64url (32 random bytes)
  std::string challenge;  // base64url(SHA-256(verifier)), no padding
};

// The error is a reason text (the random source failed).
std::expected<PkcePair, std::string> make_pkce();
std::expected<std::string, std::string> make_state();  // 32 random bytes, base64url

std::string base64url(std::span<const unsigned char> bytes);
std::string s256_challenge(std::string_view verifier);

// Standard Base64 with padding, and its strict reverse (nullopt-like failure as false).
std::string base64_encode(std::span<const unsigned char> bytes);
bool base64_decode(std::string_view text, std::string& out);

// Lower-case hex SHA-256, for marks that must not hold the secret itself.
std::string sha256_hex(std::string_view text);

}  // namespace mirelvanta::signin
