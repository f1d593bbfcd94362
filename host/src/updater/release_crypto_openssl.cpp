// The release cryptography on Linux: OpenSSL 3.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "updater/release_crypto.hpp"

namespace mirelvanta::updater {

// context_ is an untyped pointer to an EVP_MD_CTX, cast back in each method. It is initialised
// here, fed by update any number of times and closed by one finish, since OpenSSL takes no more
// data after the final call without a new init.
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

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::unexpected("the random source failed");
  return {};
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // No digest is named, because Ed25519 hashes the message itself and OpenSSL rejects a separate
  // one. EVP_DigestVerify answers 0 for a mismatch and may answer a negative value for other
  // errors; comparing with 1 turns both into false.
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
  key.key_ = std::shared_ptr<void>(pkey, Free{});
  return key;
}

std::expected<Ed25519PrivateKey, std::string> Ed25519PrivateKey::load_pem(const std::filesystem::path& file) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return std::unexpected("cannot open the private key " + file.string());
  EVP_PKEY* pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (pkey == nullptr) return std::unexpected("not a PEM private key: " + file.string());
  // The PEM reader accepts other key types too, RSA for example. The raw pointer has no owner
  // until key_ takes it over, so this way out frees it by hand.
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return std::unexpected("not an Ed25519 key: " + file.string());
  }
  Ed25519PrivateKey key;
  key.key_ = std::shared_ptr<void>(pkey, Free{});
  return key;
}

std::expected<void, std::string> Ed25519PrivateKey::save_pem(const std::filesystem::path& file) const {
  // O_EXCL refuses an existing file instead of overwriting a key, and the 0600 mode applies from
  // the moment of creation.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + file.string() + " (it must not exist yet)");
  // Once fdopen succeeds the stream owns fd and fclose closes it; only the failure branch closes
  // fd directly.
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    return std::unexpected("cannot write " + file.string());
  }
  bool good = PEM_write_PrivateKey(out, static_cast<EVP_PKEY*>(key_.get()), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fsync covers only what has left the stream's buffer, so the flush comes first, and both need
  // fd still open. `good` stands last so that a failed PEM write does not skip these steps.
  good = std::fflush(out) == 0 && ::fsync(fd) == 0 && good;
  good = std::fclose(out) == 0 && good;
  if (!good) {
    // A partial file left behind would make O_EXCL refuse the next attempt.
    std::filesystem::remove(file);
    return std::unexpected("cannot write " + file.string());
  }
  return {};
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  Ed25519PublicKey key{};
  std::size_t length = key.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_.get()), key.data(), &length);
  return key;
}

std::expected<Ed25519Signature, std::string> Ed25519PrivateKey::sign(std::string_view message) const {
  Ed25519Signature signature{};
  // Goes in as the buffer's capacity and comes back as the bytes written, which the check at the
  // end compares with the full signature size.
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
