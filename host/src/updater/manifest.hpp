#pragma once

// The release manifest that the update endpoint serves, signed as a whole:
//
//   {"manifest": "<the manifest as JSON text>", "signature": "<base64 Ed25519 signature of that text>"}
//
// and the manifest inside:
//
//   {"version": "1.2.0", "notes": "What changed", "date": "2026-12-15T10:00:00Z",
//    "platforms": {"linux-x86_64":     {"url": "...tar.gz", "size": 123, "sha256": "<hex>", "signature": "<base64>"},
//                  "linux-x86_64-deb": {"url": "...deb", ...}}}
//
// An artifact's signature covers its statement (artifact_statement below: version, platform, size and
// SHA-256), so an artifact can be checked while it streams and cannot be moved to another version or
// platform. A URL may be relative to the manifest's own URL.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updater/release_crypto.hpp"
#include "updater/version.hpp"

namespace mirelvanta::updater {

struct Artifact {
  std::string url;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  Ed25519Signature signature{};
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::map<std::string, Artifact> platforms;
};

// The largest manifest document read; releases are far smaller.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// The text an artifact's signature covers.
std::string artifact_statement(std::string_view version, std::string_view platform, std::uint64_t size,
                               const Sha256Digest& sha256);

// Checks the document's signature with `key` before reading anything inside it.
std::expected<Manifest, std::string> parse_signed_manifest(std::string_view document, const Ed25519PublicKey& key);

bool artifact_signature_valid(const Manifest& manifest, std::string_view platform, const Artifact& artifact,
                              const Ed25519PublicKey& key);

#ifndef _WIN32
// For the signing tool (Linux only): a manifest's text, and the signed document around it.
struct ArtifactInput {
  std::string platform;
  std::string url;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};
std::expected<std::string, std::string> make_signed_manifest(const Ed25519PrivateKey& key, const Version& version,
                                                              const std::optional<std::string>& notes,
                                                              const std::optional<std::string>& date,
                                                              const std::vector<ArtifactInput>& artifacts);
#endif

}  // namespace mirelvanta::updater
