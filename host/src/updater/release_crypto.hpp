#pragma once

// The cryptography of releases, all through OpenSSL 3: SHA-256 (streamed while a release downloads),
// base64 of keys and signatures, and Ed25519 signatures (verified by the program, made by the signing
// tool). Errors are values; nothing here throws.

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

}  // namespace mirelvanta::updater
