// The release cryptography of each platform (OpenSSL on Linux; BCrypt and libgcrypt under Wine) on
// the same cases: a manifest signed by mirelvanta-release (fixtures/, the private key thrown away),
// the same manifest tampered with, the standard SHA-256 and Ed25519 vectors, Base64, random bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release_fixtures.hpp"
#include "updater/manifest.hpp"
#include "updater/release_crypto.hpp"

namespace mirelvanta::updater {
namespace {

// Trailing line breaks are cut because base64_decode takes strict Base64 only. A key that does not
// decode fails the test through EXPECT, not ASSERT, as ASSERT cannot be used in a function that
// returns a value.
Ed25519PublicKey fixture_key() {
  std::string text(fixtures::kReleaseKey);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto key = public_key_from_base64(text);
  EXPECT_TRUE(key) << key.error();
  return key ? *key : Ed25519PublicKey{};
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Two digits make one byte, so "72" gives the single byte 0x72. The bound i + 1 < size drops an
  // odd last digit and gives no bytes for an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

TEST(ReleaseFixture, SignedManifestVerifiesAndItsArtifactMatches) {
  auto manifest = parse_signed_manifest(fixtures::kSignedManifest, fixture_key());
  // ASSERT rather than EXPECT, because the lines below dereference the manifest.
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version.to_string(), "1.4.2");
  ASSERT_TRUE(manifest->platforms.contains("windows-x86_64"));
  const Artifact& artifact = manifest->platforms.at("windows-x86_64");
  // The artifact's bytes, hashed in pieces as a download does.
  const std::string_view bytes = fixtures::kWindowsArtifact;
  Sha256 hash;
  // The split after five bytes checks that the hash carries its state from one update to the next.
  // substr(5) throws if the artifact is shorter than that.
  hash.update(bytes.substr(0, 5));
  hash.update(bytes.substr(5));
  EXPECT_EQ(hash.finish(), artifact.sha256);
  EXPECT_EQ(artifact.size, bytes.size());
  EXPECT_TRUE(artifact_signature_valid(*manifest, "windows-x86_64", artifact, fixture_key()));
  // The statement binds the platform: the same artifact under another platform fails.
  EXPECT_FALSE(artifact_signature_valid(*manifest, "linux-x86_64", artifact, fixture_key()));
  Artifact changed = artifact;
  // Hash and signature stay as they were, so the refusal shows that the size is part of what was
  // signed.
  changed.size += 1;
  EXPECT_FALSE(artifact_signature_valid(*manifest, "windows-x86_64", changed, fixture_key()));
}

TEST(ReleaseFixture, TamperedManifestOrAnotherKeyIsRefused) {
  const std::string document(fixtures::kSignedManifest);
  struct Case {
    const char* name;
    // Must occur in the document byte for byte. The manifest is a JSON string inside the outer
    // JSON, so its quotes appear there with a backslash, while the outer signature field has plain
    // quotes.
    std::string from;
    std::string to;
  };
  // Each edit keeps the document readable, so that only the signature can refuse it.
  const std::vector<Case> cases = {
      {"version raised", R"(\"version\": \"1.4.2\")", R"(\"version\": \"1.4.3\")"},
      {"artifact address moved", "releases/mirelvanta-1.4.2-setup.exe", "releases/mirelvanta-1.4.2-setup.exf"},
      {"signature changed", R"("signature": "sP1r)", R"("signature": "sP1s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = document.find(c.from);
    // Stops when the fixture no longer holds the text; replace() at npos would throw instead of
    // naming the case.
    ASSERT_NE(at, std::string::npos);
    std::string tampered = document;
    tampered.replace(at, c.from.size(), c.to);
    auto manifest = parse_signed_manifest(tampered, fixture_key());
    ASSERT_FALSE(manifest);
    // The error must mention the signature, so that a refusal for another reason, such as
    // unreadable JSON, does not pass for this one.
    EXPECT_NE(manifest.error().find("signature"), std::string::npos) << manifest.error();
  }
  Ed25519PublicKey other = fixture_key();
  // One flipped bit gives a key of the right length that is not the signer's.
  other[0] ^= 1;
  EXPECT_FALSE(parse_signed_manifest(document, other));
}

TEST(ReleaseFixture, Ed25519StandardVectors) {
  // RFC 8032, section 7.1, tests 1 and 2.
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const std::vector<Vector> vectors = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // Each vector must verify as published, then fail with a longer message, then fail with a
  // changed signature.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    Ed25519PublicKey key{};
    Ed25519Signature signature{};
    auto key_bytes = from_hex(v.key);
    auto signature_bytes = from_hex(v.signature);
    // std::copy does not check the target's size: the 64 hex digits of a key must give exactly its
    // 32 bytes, and the 128 digits of a signature its 64.
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
    auto message_bytes = from_hex(v.message);
    // The first vector's message is empty, so verification of zero bytes is covered too.
    const std::string message(message_bytes.begin(), message_bytes.end());
    EXPECT_TRUE(ed25519_verify(key, message, signature));
    EXPECT_FALSE(ed25519_verify(key, message + "x", signature));
    // Byte 10 lies in the first 32 bytes of the signature, the R half, so here S stays intact and
    // R is wrong.
    signature[10] ^= 0x40;
    EXPECT_FALSE(ed25519_verify(key, message, signature));
  }
}

TEST(ReleaseFixture, Sha256StandardVectors) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million 'a', in uneven pieces.
  Sha256 hash;
  // 999 is 15 blocks of 64 bytes plus 39, so successive pieces end at different places within a
  // block. A million bytes take 1001 such pieces and a last one of a single byte.
  const std::string piece(999, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    hash.update(std::string_view(piece).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(to_hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ReleaseFixture, Base64RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  // Lengths 0 to 7 meet each remainder by three more than once, and so each form of ending: no
  // padding, two signs and one.
  for (int length = 0; length <= 7; ++length) {
    SCOPED_TRACE(length);
    const auto text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0U);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes);
    // Appended after the checks, so the pass for a length sees exactly that many bytes. The values
    // from 0xf0 have the high bit set, which would expose a mix-up of signed and unsigned
    // characters.
    bytes.push_back(static_cast<std::uint8_t>(0xf0 + length));
  }
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a'}), "Zm9vYmE=");
}

TEST(ReleaseFixture, RandomBytesDiffer) {
  std::vector<std::uint8_t> first(32);
  std::vector<std::uint8_t> second(32);
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  EXPECT_NE(first, second);
  // Catches a call that reports success but leaves the first buffer untouched, which the
  // comparison above would miss if only the second had been filled.
  EXPECT_NE(first, std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace mirelvanta::updater
