/*
 * Wraps OpenSSL for release signing: hex and base64 text, SHA-256 in pieces or in one go, and
 * Ed25519 keys and signatures. The decoders and key operations that can fail return a message,
 * while ed25519_verify turns every failure into false. Most OpenSSL objects are freed in the
 * function that made them; the exceptions are the digest context, which lives as long as its
 * Sha256, and the private key, held by a shared_ptr with its own deleter.
 */
#include "updater/release_crypto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace mirelvanta::updater {

// The high half of each byte comes first and leading zeros stay, so 0x0f gives "0f" and the text
// is always twice as long as the input.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

// The length test comes first because the loop indexes without further checks: the last byte, i =
// 31, reads characters 62 and 63. Both letter cases are accepted; "a7" gives 10 * 16 + 7 = 167.
std::expected<Sha256Digest, std::string> sha256_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::unexpected("a SHA-256 must be 64 hex digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    int high = digit(hex[2 * i]);
    int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected("a SHA-256 must be 64 hex digits");
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. For 64 bytes the buffer is 4
  // * 22 + 1 = 89; the call returns 88, without the NUL, and the resize drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// The characters are checked here because EVP_DecodeBlock is more lenient: it skips surrounding
// white space and does not report where padding was.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("not base64: the length is not a multiple of 4");
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding only in the last two places, and nothing after it.
    bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    // In "TQ==" both signs pass, as the third character is followed by another "=". In "TQ=A" the
    // third one fails.
    if (!letter && !padding) return std::unexpected("not base64: unexpected character");
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  // The decoder gives three bytes for every four characters and counts padding as zero bytes.
  // "TQ==" returns 3, and taking off the two padding bytes below leaves the single byte "M".
  int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::unexpected("not base64");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // The size test keeps the subtraction from wrapping round on an empty text.
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

std::expected<Ed25519PublicKey, std::string> public_key_from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  // The decoder's own message is dropped: bad base64 and a wrong length get the same answer. The
  // exact length also keeps the copy below within the array.
  if (!bytes || bytes->size() != 32) return std::unexpected("the public key is not the base64 of 32 bytes");
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<Ed25519Signature, std::string> signature_from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  // 64 bytes is the fixed size of a raw Ed25519 signature, and the copy below relies on it.
  if (!bytes || bytes->size() != 64) return std::unexpected("the signature is not the base64 of 64 bytes");
  Ed25519Signature signature{};
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

// The digest is started here, so an object is ready for update() at once.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

// Ends the computation. The context is not started again, so neither update() nor a second
// finish() may follow.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

// Ed25519 does its own hashing, so no digest is named and the message must be given whole in one
// call.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Only 1 means a valid signature; OpenSSL uses 0 and negative values for failures, so a plain
  // truth test would accept errors.
  bool good = context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(context, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return good;
}

void Ed25519PrivateKey::Free::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::expected<Ed25519PrivateKey, std::string> Ed25519PrivateKey::generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return std::unexpected("cannot generate an Ed25519 key");
  Ed25519PrivateKey key;
  // From here the shared_ptr owns the key, and the deleter casts the void pointer back to its real
  // type.
  key.key_ = std::shared_ptr<void>(pkey, Free{});
  return key;
}

std::expected<Ed25519PrivateKey, std::string> Ed25519PrivateKey::load_pem(const std::filesystem::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return std::unexpected("cannot open the private key " + file.string());
  // With no callback given, OpenSSL's default one asks for the passphrase on the terminal if the
  // key is encrypted.
  EVP_PKEY* pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (pkey == nullptr) return std::unexpected("not a PEM private key: " + file.string());
  // The PEM reader accepts other kinds of key, such as RSA. No shared_ptr owns the key yet, so it
  // is freed by hand.
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return std::unexpected("not an Ed25519 key: " + file.string());
  }
  Ed25519PrivateKey key;
  key.key_ = std::shared_ptr<void>(pkey, Free{});
  return key;
}

std::expected<void, std::string> Ed25519PrivateKey::save_pem(const std::filesystem::path& file) const {
  // O_EXCL refuses an existing file, so a key is never overwritten. Giving the mode at creation
  // means the file is at no time readable by others, as it could be with a later chmod.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + file.string() + " (it must not exist yet)");
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    return std::unexpected("cannot write " + file.string());
  }
  // No cipher is given, so the key is written unencrypted.
  bool good = PEM_write_PrivateKey(out, static_cast<EVP_PKEY*>(key_.get()), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fflush hands the buffered bytes to the descriptor before fsync sends them to disk. `good`
  // stands last so that both are tried even after a failed write.
  good = std::fflush(out) == 0 && ::fsync(fd) == 0 && good;
  // fclose stands first because it must run in every case; it also closes `fd`.
  good = std::fclose(out) == 0 && good;
  if (!good) {
    // A partial file left behind would make the next attempt fail at O_EXCL.
    std::filesystem::remove(file);
    return std::unexpected("cannot write " + file.string());
  }
  return {};
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  Ed25519PublicKey key{};
  // In and out: the room in the buffer before the call, the bytes written after it.
  std::size_t length = key.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_.get()), key.data(), &length);
  return key;
}

std::expected<Ed25519Signature, std::string> Ed25519PrivateKey::sign(std::string_view message) const {
  Ed25519Signature signature{};
  // Goes in as the buffer's 64 bytes and comes back as the length written; any other length counts
  // as a failure below.
  std::size_t length = signature.size();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good = context != nullptr &&
              EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
              EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!good || length != signature.size()) return std::unexpected("cannot sign");
  return signature;
}

}  // namespace mirelvanta::updater
