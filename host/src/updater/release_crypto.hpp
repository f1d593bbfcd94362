#pragma once

// The cryptography of releases: SHA-256 (streamed while a release downloads), base64 of keys and
// signatures, Ed25519 signatures (verified by the program, made by the signing tool) and random bytes.
// The host's sign-in takes its digests and random bytes from here too. On Linux through OpenSSL 3; on
// Windows SHA-256 and random bytes from BCrypt and the Ed25519 check from libgcrypt (BCrypt has no
// Ed25519). Errors are values; nothing here throws.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelvanta::updater {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

std::string to_hex(std::span<const std::uint8_t> bytes);
// Exactly 64 hex digits (either case).
std::expected<Sha256Digest, std::string> sha256_from_hex(std::string_view hex);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet with padding, no whitespace; anything else is refused.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

std::expected<Ed25519PublicKey, std::string> public_key_from_base64(std::string_view text);
std::expected<Ed25519Signature, std::string> signature_from_base64(std::string_view text);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX*
};

Sha256Digest sha256(std::string_view data);

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature);

// Fills `out` from the system's cryptographic random source.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

#ifndef _WIN32

// A private signing key, for the signing tool and the tests.
class Ed25519PrivateKey {
 public:
  static std::expected<Ed25519PrivateKey, std::string> generate();
  // A PEM file (PKCS#8) as `openssl genpkey -algorithm ed25519` writes it.
  static std::expected<Ed25519PrivateKey, std::string> load_pem(const std::filesystem::path& file);
  // Writes the PEM file readable by its owner only; an existing file is not replaced.
  std::expected<void, std::string> save_pem(const std::filesystem::path& file) const;

  Ed25519PublicKey public_key() const;
  std::expected<Ed25519Signature, std::string> sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(void* key) const;
  };
  std::shared_ptr<void> key_;  // EVP_PKEY*
};
#endif  // releases are signed on Linux only

}  // namespace mirelvanta::updater
