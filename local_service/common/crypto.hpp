#pragma once

// Small crypto helpers of the local service (OpenSSL 3): random tokens, SHA-256, HMAC, base64url.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirelvanta::local_service {

// `bytes` random bytes from the system's CSPRNG, in unpadded base64url.
std::string random_token(std::size_t bytes = 32);
std::string base64url(std::string_view bytes);
std::string sha256(std::string_view data);      // raw 32 bytes
std::string sha256_hex(std::string_view data);  // lower-case hex
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
// The PKCE S256 challenge of a verifier: base64url(SHA-256(verifier)), unpadded.
std::string s256_challenge(std::string_view verifier);
// Compares without an early exit, so that timing does not tell how much of a secret matched.
bool constant_time_equal(std::string_view a, std::string_view b);
// A verifier as RFC 7636 allows it: 43 to 128 unreserved characters.
bool valid_code_verifier(std::string_view verifier);
// Characters of base64url only, at most `max` of them.
bool is_base64url(std::string_view text, std::size_t max = 512);
// Reads the service's secret from `file`, or makes a new random one there (owner-only mode).
std::expected<std::string, std::string> load_or_create_secret(const std::string& file);

}  // namespace mirelvanta::local_service
