// Versions, the signed manifest and its cryptography, and the URL policy, without any network.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updater/manifest.hpp"
#include "updater/release_crypto.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace mirelvanta::updater {
namespace {

// Only neighbours are compared, each pair in both directions. The table includes the pairs that
// plain text order gets wrong: 0.2.0 before 0.10.0, beta.2 before beta.11, and 1.0.0-rc.1 before
// 1.0.0.
TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each version is lower than the next (the example order of semver.org, and more).
  const char* ordered[] = {"0.1.0",       "0.1.1",       "0.2.0",        "0.10.0",      "1.0.0-alpha",
                           "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",       "1.0.1",        "1.1.0",       "2.0.0",
                           "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto lower = Version::parse(ordered[i]);
    auto higher = Version::parse(ordered[i + 1]);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(lower && higher) << ordered[i] << " " << ordered[i + 1];
    EXPECT_TRUE(newer_than(*higher, *lower)) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_FALSE(newer_than(*lower, *higher)) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build data does not count.
  EXPECT_EQ(compare(*Version::parse("1.2.3+build.5"), *Version::parse("1.2.3")), std::strong_ordering::equal);
  // Build data is ignored in comparison yet kept in the text, so equal versions can print
  // differently.
  EXPECT_EQ(Version::parse("1.2.3-rc.1+abc")->to_string(), "1.2.3-rc.1+abc");
}

TEST(Version, MalformedVersionsAreRefused) {
  // Among these are missing and surplus parts, leading zeros (also in a numeric pre-release part),
  // empty identifiers, surrounding spaces, and a major number of twenty digits that exceeds 64
  // bits.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                           "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.x", "-1.2.3", "99999999999999999999.0.0", "1.2.3-ä"}) {
    EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
  }
}

TEST(ReleaseCrypto, Base64IsStrict) {
  std::vector<std::uint8_t> bytes{0, 1, 2, 250, 251};
  auto text = base64_encode(bytes);
  // Five bytes give eight characters with one padding sign. The last two, 250 and 251, encode to
  // "+vs=", which brings in a character that the URL-safe alphabet replaces.
  EXPECT_EQ(text, "AAEC+vs=");
  EXPECT_EQ(*base64_decode(text), bytes);
  // In turn: padding left out, a space inside, padding before the end, the URL-safe "-", a group
  // with a single character, and a line break at the end.
  for (const char* bad : {"AAEC+vs", "AAEC +vs=", "AAE=C+vs", "AAEC-vs=", "A===", "AAEC+vs=\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // Both inputs are valid Base64 of the wrong length: 31 bytes where a key has 32, and 65 where a
  // signature has 64.
  EXPECT_FALSE(public_key_from_base64(base64_encode(std::vector<std::uint8_t>(31, 7))));
  EXPECT_FALSE(signature_from_base64(base64_encode(std::vector<std::uint8_t>(65, 7))));
}

TEST(ReleaseCrypto, Sha256MatchesTheStandardVector) {
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update(std::string_view("a"));
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(pieces.finish(), sha256("abc"));
  EXPECT_FALSE(sha256_from_hex("ba78"));
  // The right length of 64, with a last character that is no hex digit; the line above covers the
  // wrong length.
  EXPECT_FALSE(sha256_from_hex(std::string(63, 'a') + "g"));
}

// Each test gets two new key pairs: key_ signs the documents, and other_ stands for a key that did
// not sign them.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Ed25519PrivateKey::generate();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference key_
    // and other_ without a check.
    ASSERT_TRUE(made);
    key_ = *made;
    auto other = Ed25519PrivateKey::generate();
    ASSERT_TRUE(other);
    other_ = *other;
  }
  // The argument changes only the manifest's own version; the artifacts stay the same. One address
  // is relative and one absolute. Sizes and hashes are only recorded, as nothing is downloaded
  // here: 1234 is not the length of "archive".
  std::string signed_document(const std::string& version = "1.2.0") {
    auto document = make_signed_manifest(*key_, *Version::parse(version), "Faster effects", "2026-12-15T10:00:00Z",
                                         {{"linux-x86_64", "1.2.0/app.tar.gz", 1234, sha256("archive")},
                                          {"linux-x86_64-deb", "https://example.org/app.deb", 99, sha256("deb")}});
    EXPECT_TRUE(document);
    return document.value_or("");
  }
  // Both are empty until SetUp fills them.
  std::optional<Ed25519PrivateKey> key_;
  std::optional<Ed25519PrivateKey> other_;
};

TEST_F(ManifestTest, SignedManifestReadsBack) {
  auto manifest = parse_signed_manifest(signed_document(), key_->public_key());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version.to_string(), "1.2.0");
  EXPECT_EQ(manifest->notes, "Faster effects");
  EXPECT_EQ(manifest->date, "2026-12-15T10:00:00Z");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  const auto& archive = manifest->platforms.at("linux-x86_64");
  EXPECT_EQ(archive.url, "1.2.0/app.tar.gz");
  EXPECT_EQ(archive.size, 1234u);
  EXPECT_EQ(archive.sha256, sha256("archive"));
  EXPECT_TRUE(artifact_signature_valid(*manifest, "linux-x86_64", archive, key_->public_key()));
  // An artifact's signature binds its platform, size and hash.
  EXPECT_FALSE(artifact_signature_valid(*manifest, "linux-x86_64-deb", archive, key_->public_key()));
  auto moved = archive;
  // The size goes from 1234 to 1235 while hash and signature stay, so the signed statement no
  // longer fits.
  moved.size += 1;
  EXPECT_FALSE(artifact_signature_valid(*manifest, "linux-x86_64", moved, key_->public_key()));
  EXPECT_FALSE(artifact_signature_valid(*manifest, "linux-x86_64", archive, other_->public_key()));
}

TEST_F(ManifestTest, AnyChangeOrAnotherKeyFailsVerification) {
  auto document = nlohmann::json::parse(signed_document());
  auto tampered = document;
  // The manifest is a string field, not a nested object. Editing it through the JSON library keeps
  // the document readable, so the signature check is what must refuse it.
  std::string text = tampered["manifest"];
  // Replaces the first "1.2.0" in the text, five characters long. Whichever field holds it, the
  // signed bytes change.
  text.replace(text.find("1.2.0"), 5, "9.9.9");
  tampered["manifest"] = text;
  EXPECT_EQ(parse_signed_manifest(tampered.dump(), key_->public_key()).error(),
            "update manifest signature verification failed");
  EXPECT_EQ(parse_signed_manifest(document.dump(), other_->public_key()).error(),
            "update manifest signature verification failed");
  // A signature of another manifest does not carry over.
  auto swapped = document;
  // This signature comes from the same key and is valid for the 1.3.0 manifest, so only its
  // mismatch with this text can fail.
  swapped["signature"] = nlohmann::json::parse(signed_document("1.3.0"))["signature"];
  EXPECT_FALSE(parse_signed_manifest(swapped.dump(), key_->public_key()));
}

TEST_F(ManifestTest, MalformedDocumentsAreRefused) {
  auto key = key_->public_key();
  // Signs the broken manifest with the right key, so that the signature holds and the refusal has
  // to come from the checks on the content. The first two cases and the last do without it, as
  // they are bad before that.
  auto sign = [&](const std::string& manifest) {
    return nlohmann::json{{"manifest", manifest}, {"signature", base64_encode(*key_->sign(manifest))}}.dump();
  };
  // A hash and a signature of the right form, for the cases whose defect lies elsewhere, so that
  // each artifact entry below has one thing wrong, such as a size of -1 or an empty address.
  const std::string sha(64, 'a');
  const std::string sig = base64_encode(std::vector<std::uint8_t>(64, 1));
  const std::string cases[] = {
      "not json",
      R"({"manifest": 1, "signature": "x"})",
      sign("[]"),
      sign(R"({"platforms": {}})"),
      sign(R"({"version": "1.2", "platforms": {}})"),
      sign(R"({"version": "1.2.0", "notes": 5, "platforms": {}})"),
      sign(R"({"version": "1.2.0"})"),
      sign(R"({"version": "1.2.0", "platforms": {"Linux/../x": {}}})"),
      sign(R"({"version": "1.2.0", "platforms": {"linux": {"url": "a", "size": -1, "sha256": ")" + sha +
           R"(", "signature": ")" + sig + R"("}}})"),
      sign(R"({"version": "1.2.0", "platforms": {"linux": {"url": "", "size": 1, "sha256": ")" + sha +
           R"(", "signature": ")" + sig + R"("}}})"),
      sign(R"({"version": "1.2.0", "platforms": {"linux": {"url": "a", "size": 1, "sha256": "abc", "signature": ")" +
           sig + R"("}}})"),
      sign(R"({"version": "1.2.0", "platforms": {"linux": {"url": "a", "size": 1, "sha256": ")" + sha +
           R"(", "signature": "AAAA"}}})"),
      std::string(kMaxManifestBytes + 1, ' '),
  };
  for (const auto& document : cases) {
    // The cut to 200 characters keeps a failure readable for the last case, which is one byte over
    // kMaxManifestBytes.
    EXPECT_FALSE(parse_signed_manifest(document, key)) << document.substr(0, 200);
  }
}

TEST(UrlPolicy, HttpsEverywhereAndPlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.example.org/latest.json", true},
      {"https://127.0.0.1:8787/updates/latest.json", true},
      {"http://127.0.0.1:8787/updates/latest.json", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://updates.example.org/latest.json", false},
      {"http://127.0.0.1.example.org/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  // url_refusal gives the reason for refusing, and an empty text means that the address is
  // allowed.
  for (const auto& c : cases) EXPECT_EQ(url_refusal(c.url).empty(), c.allowed) << c.url;
  // A relative address replaces what follows the last slash of the manifest's own: latest.json
  // gives way to 1.2.0/a.tar.gz under /updates/. An absolute one, as in the next line, is taken as
  // it is.
  EXPECT_EQ(*resolve_url("https://h.example/updates/latest.json", "1.2.0/a.tar.gz"), "https://h.example/updates/1.2.0/a.tar.gz");
  EXPECT_EQ(*resolve_url("https://h.example/updates/latest.json", "https://cdn.example/a"), "https://cdn.example/a");
}

}  // namespace
}  // namespace mirelvanta::updater
