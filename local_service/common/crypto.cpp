/*
 * Supplies encodings, digests, random tokens, text checks and the stored secret, with OpenSSL
 * doing the hashing and the random bytes. Digests come back as raw bytes in a string, and
 * base64url or sha256_hex turns them into text; s256_challenge chains sha256 and base64url into
 * the 43 characters that the sign-in check expects. On failure random_token throws, whereas
 * load_or_create_secret returns a message. Nothing is kept in memory between calls; only the
 * secret's file lasts.
 */
#include "common/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace mirelvanta::local_service {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Goes through unsigned char so that a byte from 0x80 up is not sign-extended into its
  // neighbours' bits.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters, two give three, with the missing low bits zero and no
  // '=' added: "a" becomes "YQ".
  if (bytes.size() - i == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// The argument counts random bytes, not characters: 32 bytes make a token of 43.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // Without randomness no token may be issued at all.
    throw std::runtime_error("no random bytes");
  }
  return base64url(raw);
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string sha256_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256(data)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL has; length then reports the 32 bytes that SHA-256 fills,
  // and only those are returned.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest.data(), &length);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string s256_challenge(std::string_view verifier) { return base64url(sha256(verifier)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers differences over the whole length instead of stopping at the first, so the time taken
  // does not tell where the inputs differ.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes the length and alphabet that PKCE sets for a verifier, which include '.' and '~' where
// is_base64url refuses them.
bool valid_code_verifier(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool is_base64url(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> load_or_create_secret(const std::string& file) {
  constexpr std::size_t kSize = 32;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string secret(kSize, '\0');
    ssize_t got = ::read(fd, secret.data(), kSize);
    ::close(fd);
    // A short file is reported, not replaced, since a new secret would change everything derived
    // from the old one.
    if (got != static_cast<ssize_t>(kSize)) return std::unexpected("secret file " + file + " is damaged");
    return secret;
  }
  // Only a missing file leads to a new secret; an existing one that cannot be opened is an error.
  if (errno != ENOENT) return std::unexpected("open " + file + ": " + std::strerror(errno));
  std::string secret(kSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), kSize) != 1) return std::unexpected("no random bytes");
  // Written beside the target and then renamed over it, so the final name never shows a
  // half-written secret.
  std::string temporary = file + ".tmp";
  // Mode 0600 limits the file to its owner; O_TRUNC clears what an interrupted run left behind.
  fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("create " + temporary + ": " + std::strerror(errno));
  // fsync comes before the rename, so the final name is not given to data that has yet to reach
  // the disk.
  bool written = ::write(fd, secret.data(), kSize) == static_cast<ssize_t>(kSize) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("write " + file + ": " + std::strerror(errno));
  }
  return secret;
}

}  // namespace mirelvanta::local_service
