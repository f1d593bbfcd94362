// The signed release manifest. The input is used three ways:
// - as a whole document from the endpoint: never accepted, since only the key's holder can sign;
// - as the manifest text, signed with this run's key: when accepted, the manifest survives a round
//   trip through the signing tool's writer unchanged, its version text reads back as itself, no
//   artifact statement in it verifies (nothing here signed one), and another key refuses it;
// - as that signed document with one byte changed (a few places drawn from the input): refused,
//   unless the change left the signed text and the signature's bytes exactly as they were.
// As text on its own the input is a version: one that parses prints back as the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/manifest.hpp"
#include "updater/release_crypto.hpp"
#include "updater/version.hpp"

namespace {

namespace up = mirelvanta::updater;
using Json = nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// Keys made once per run: the release key, and a stranger's.
struct Keys {
  up::Ed25519PrivateKey release;
  up::Ed25519PrivateKey other;
};

const Keys& keys() {
  static const Keys made = [] {
    auto release = up::Ed25519PrivateKey::generate();
    auto other = up::Ed25519PrivateKey::generate();
    if (!release || !other) std::abort();
    return Keys{*release, *other};
  }();
  return made;
}

bool same_manifest(const up::Manifest& a, const up::Manifest& b) {
  if (a.version.to_string() != b.version.to_string() || a.notes != b.notes || a.date != b.date) return false;
  if (a.platforms.size() != b.platforms.size()) return false;
  for (const auto& [name, artifact] : a.platforms) {
    auto found = b.platforms.find(name);
    if (found == b.platforms.end()) return false;
    const auto& other = found->second;
    if (artifact.url != other.url || artifact.size != other.size || artifact.sha256 != other.sha256) return false;
  }
  return true;
}

// The signed document around `text`, or nothing when the text cannot travel in JSON (not UTF-8).
std::optional<std::string> signed_document(std::string_view text, const up::Ed25519PrivateKey& key) {
  auto signature = key.sign(text);
  check(signature.has_value());
  try {
    return Json{{"manifest", std::string(text)}, {"signature", up::base64_encode(*signature)}}.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void check_version(std::string_view text) {
  auto version = up::Version::parse(text);
  if (!version) {
    check(!version.error().empty());
    return;
  }
  check(version->to_string() == text);
  auto again = up::Version::parse(version->to_string());
  check(again && up::compare(*again, *version) == std::strong_ordering::equal);
}

void check_accepted(const up::Manifest& manifest, const std::string& document) {
  const auto& key = keys().release;
  const auto public_key = key.public_key();
  // Round trip through the signing tool's writer.
  std::vector<up::ArtifactInput> inputs;
  for (const auto& [name, artifact] : manifest.platforms) {
    inputs.push_back({name, artifact.url, artifact.size, artifact.sha256});
    // The input cannot carry a signature over an artifact statement of this run's key.
    check(!up::artifact_signature_valid(manifest, name, artifact, public_key));
  }
  auto rewritten = up::make_signed_manifest(key, manifest.version, manifest.notes, manifest.date, inputs);
  check(rewritten.has_value());
  auto reread = up::parse_signed_manifest(*rewritten, public_key);
  check(reread.has_value());
  check(same_manifest(manifest, *reread));
  for (const auto& [name, artifact] : reread->platforms) {
    check(up::artifact_signature_valid(*reread, name, artifact, public_key));
    // A signed artifact cannot be moved to another platform.
    check(!up::artifact_signature_valid(*reread, name + "-moved", artifact, public_key));
  }
  // Another key refuses the same document.
  check(!up::parse_signed_manifest(document, keys().other.public_key()).has_value());
}

// The document with the byte at `at` changed by `delta`: accepted only when the signed text and the
// signature's bytes are what they were.
void check_mutation(const std::string& document, const up::Manifest* original, std::size_t at, std::uint8_t delta) {
  std::string changed = document;
  changed[at] = static_cast<char>(static_cast<std::uint8_t>(changed[at]) ^ delta);
  auto parsed = up::parse_signed_manifest(changed, keys().release.public_key());
  if (!parsed) return;
  auto before = Json::parse(document);
  auto after = Json::parse(changed, nullptr, false);
  check(!after.is_discarded() && after.is_object());
  check(after["manifest"] == before["manifest"]);
  check(up::signature_from_base64(after["signature"].get<std::string>()) ==
        up::signature_from_base64(before["signature"].get<std::string>()));
  check(original != nullptr && same_manifest(*original, *parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto public_key = keys().release.public_key();

  check_version(text);
  check(!up::parse_signed_manifest(text, public_key).has_value());

  auto document = signed_document(text, keys().release);
  if (!document) return 0;
  auto manifest = up::parse_signed_manifest(*document, public_key);
  if (manifest) check_accepted(*manifest, *document);

  // Where to change the document, and how: a few places drawn from a hash of the input.
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  for (int round = 0; round < 4; ++round) {
    hash = hash * 6364136223846793005ull + 1442695040888963407ull;
    const auto delta = static_cast<std::uint8_t>(hash >> 56);
    check_mutation(*document, manifest ? &*manifest : nullptr, (hash >> 8) % document->size(), delta == 0 ? 1 : delta);
  }
  return 0;
}
