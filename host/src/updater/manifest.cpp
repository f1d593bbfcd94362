/*
 * Turns a signed update document into a Manifest and, for the signing side, builds such a
 * document. Two layers of signatures are involved: one over the whole inner manifest text, checked
 * while parsing, and one per artifact over its statement, checked separately by
 * artifact_signature_valid. Both directions share artifact_statement and platform_name_valid, so a
 * change to either must suit signing and checking alike. Failures come back as text in the
 * expected value, and parsing stops at the first one.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

namespace mirelvanta::updater {

namespace {

using Json = nlohmann::json;

// Accepts 1 to 64 characters from a-z, 0-9, '-' and '_'. A name that passes holds no line break,
// so it cannot add a line to the statement that gets signed.
bool platform_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The outer expected carries a type error, the inner optional plain absence. A missing field and
// an explicit null give the same empty result, while a number, for instance, is refused.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("`") + name + "` must be text or null");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

// The signature covers these exact bytes, including the final line break. Version 1.2.0 for
// linux-x86_64 with 123 bytes gives the lines "mirelvanta release", "version 1.2.0", "platform
// linux-x86_64", "size 123" and "sha256" with 64 lower-case digits. Any change to this text
// invalidates the signatures already made.
std::string artifact_statement(std::string_view version, std::string_view platform, std::uint64_t size,
                               const Sha256Digest& sha256) {
  return "mirelvanta release\nversion " + std::string(version) + "\nplatform " + std::string(platform) + "\nsize " +
         std::to_string(size) + "\nsha256 " + to_hex(sha256) + "\n";
}

std::expected<Manifest, std::string> parse_signed_manifest(std::string_view document, const Ed25519PublicKey& key) {
  auto fail = [](const std::string& why) { return std::unexpected("invalid update manifest: " + why); };
  if (document.size() > kMaxManifestBytes) return fail("too large");
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line tests.
  Json outer = Json::parse(document, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) return fail("not a JSON object");
  auto text = outer.find("manifest");
  auto signature_text = outer.find("signature");
  if (text == outer.end() || !text->is_string() || signature_text == outer.end() || !signature_text->is_string()) {
    return fail("expected the texts `manifest` and `signature`");
  }
  auto signature = signature_from_base64(signature_text->get_ref<const std::string&>());
  if (!signature) return fail(signature.error());
  // This is the string after JSON unescaping, so the spacing and escapes of the outer document do
  // not affect the signature.
  const auto& manifest_text = text->get_ref<const std::string&>();
  if (!ed25519_verify(key, manifest_text, *signature)) {
    return std::unexpected(std::string("update manifest signature verification failed"));
  }

  // The inner text is parsed only now that its signature has matched.
  Json inner = Json::parse(manifest_text, nullptr, false);
  if (inner.is_discarded() || !inner.is_object()) return fail("the signed manifest is not a JSON object");
  Manifest manifest;
  auto version = inner.find("version");
  if (version == inner.end() || !version->is_string()) return fail("`version` must be text");
  auto parsed = Version::parse(version->get_ref<const std::string&>());
  if (!parsed) return fail(parsed.error());
  manifest.version = std::move(*parsed);
  auto notes = optional_text(inner, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);
  auto date = optional_text(inner, "date");
  if (!date) return fail(date.error());
  manifest.date = std::move(*date);

  auto platforms = inner.find("platforms");
  if (platforms == inner.end() || !platforms->is_object()) return fail("`platforms` must be an object");
  // One bad entry refuses the whole manifest, even when it belongs to a platform this host does
  // not use.
  for (const auto& [name, entry] : platforms->items()) {
    if (!platform_name_valid(name)) return fail("bad platform name");
    if (!entry.is_object()) return fail("platform `" + name + "` must be an object");
    Artifact artifact;
    auto url = entry.find("url");
    auto size = entry.find("size");
    auto sha = entry.find("sha256");
    auto sig = entry.find("signature");
    if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
      return fail("platform `" + name + "`: `url` must be text");
    }
    // Accepts 123 but refuses -1, 1.5 and the text "123", so the conversion to 64 bits below loses
    // nothing.
    if (size == entry.end() || !size->is_number_unsigned()) {
      return fail("platform `" + name + "`: `size` must be a whole number");
    }
    if (sha == entry.end() || !sha->is_string()) return fail("platform `" + name + "`: `sha256` must be text");
    if (sig == entry.end() || !sig->is_string()) return fail("platform `" + name + "`: `signature` must be text");
    artifact.url = url->get<std::string>();
    artifact.size = size->get<std::uint64_t>();
    auto digest = sha256_from_hex(sha->get_ref<const std::string&>());
    if (!digest) return fail("platform `" + name + "`: " + digest.error());
    artifact.sha256 = *digest;
    // Only the form is checked here, 64 bytes in base64. Whether the signature matches the
    // artifact is for artifact_signature_valid to tell.
    auto artifact_signature = signature_from_base64(sig->get_ref<const std::string&>());
    if (!artifact_signature) return fail("platform `" + name + "`: " + artifact_signature.error());
    artifact.signature = *artifact_signature;
    manifest.platforms.emplace(name, std::move(artifact));
  }
  return manifest;
}

// The statement is rebuilt from the manifest's version and the given platform, so `platform` must
// be the name the artifact was signed under; another name makes the check fail.
bool artifact_signature_valid(const Manifest& manifest, std::string_view platform, const Artifact& artifact,
                              const Ed25519PublicKey& key) {
  return ed25519_verify(key, artifact_statement(manifest.version.to_string(), platform, artifact.size, artifact.sha256),
                        artifact.signature);
}

#ifndef _WIN32
std::expected<std::string, std::string> make_signed_manifest(const Ed25519PrivateKey& key, const Version& version,
                                                              const std::optional<std::string>& notes,
                                                              const std::optional<std::string>& date,
                                                              const std::vector<ArtifactInput>& artifacts) {
  nlohmann::ordered_json inner;
  inner["version"] = version.to_string();
  inner["notes"] = notes ? Json(*notes) : Json(nullptr);
  inner["date"] = date ? Json(*date) : Json(nullptr);
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const auto& artifact : artifacts) {
    if (!platform_name_valid(artifact.platform)) return std::unexpected("bad platform name: " + artifact.platform);
    // Signed with version.to_string(), the same form artifact_signature_valid rebuilds when it
    // checks.
    auto signature = key.sign(artifact_statement(version.to_string(), artifact.platform, artifact.size, artifact.sha256));
    if (!signature) return std::unexpected(signature.error());
    // A platform given twice keeps only its last artifact.
    platforms[artifact.platform] = {{"url", artifact.url},
                                    {"size", artifact.size},
                                    {"sha256", to_hex(artifact.sha256)},
                                    {"signature", base64_encode(*signature)}};
  }
  inner["platforms"] = std::move(platforms);
  // The text is fixed before it is signed, and the same string goes into the outer document.
  // Dumping the inner object again with other spacing would no longer match the signature.
  std::string text = inner.dump(2);
  auto signature = key.sign(text);
  if (!signature) return std::unexpected(signature.error());
  nlohmann::ordered_json outer{{"manifest", text}, {"signature", base64_encode(*signature)}};
  return outer.dump(2) + "\n";
}

#endif

}  // namespace mirelvanta::updater
