// The release cryptography on Windows: SHA-256 and random bytes from BCrypt, the Ed25519 check from
// libgcrypt (BCrypt has no Ed25519).

#include <windows.h>

#include <bcrypt.h>
#include <gcrypt.h>

#include <algorithm>

#include "updater/release_crypto.hpp"

namespace mirelvanta::updater {

namespace {

// What context_ points to on Windows. Once `failed` is set it stays set: update then skips its
// input and finish answers zeros.
struct HashState {
  BCRYPT_HASH_HANDLE handle = nullptr;
  bool failed = false;
};

// The SHA-256 provider, opened once for the process.
BCRYPT_ALG_HANDLE sha256_provider() {
  // The static initialiser runs once even when several threads arrive together. A failed open is
  // kept as null and not tried again.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    return opened;
  }();
  return provider;
}

bool gcrypt_ready() {
  static const bool ready = [] {
    // This call also initialises libgcrypt, so it has to come before the control calls. It answers
    // null when the loaded library is older than the header compiled against.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

// Releases its expression on every return path; a value that was never built is null, which the
// release ignores.
struct Sexp {
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

Sha256::Sha256() : context_(new HashState) {
  auto* state = static_cast<HashState*>(context_);
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  state->failed = provider == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(provider, &state->handle, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  auto* state = static_cast<HashState*>(context_);
  if (state->handle != nullptr) BCryptDestroyHash(state->handle);
  delete state;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  auto* state = static_cast<HashState*>(context_);
  // BCryptHashData takes at most 4 GiB at a time.
  while (!state->failed && !data.empty()) {
    // Pieces of 1 GiB fit the ULONG length: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const std::size_t piece = std::min<std::size_t>(data.size(), 1U << 30);
    state->failed = !BCRYPT_SUCCESS(BCryptHashData(state->handle, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(piece), 0));
    data = data.subspan(piece);
  }
}

void Sha256::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Call once per object: the hash was created without BCrypt's reusable flag, so its handle takes
// no more data after this.
Sha256Digest Sha256::finish() {
  auto* state = static_cast<HashState*>(context_);
  Sha256Digest digest{};
  // A digest that could not be made is all zero, which matches no release's SHA-256 of real bytes.
  if (state->failed || !BCRYPT_SUCCESS(BCryptFinishHash(state->handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    digest.fill(0);
  }
  return digest;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  // The null algorithm handle is valid only together with the system-preferred flag.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::unexpected("the random source failed");
  }
  return {};
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
  if (!gcrypt_ready()) return false;
  Sexp public_key;
  Sexp signed_value;
  Sexp data;
  if (gcry_sexp_build(&public_key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0) {
    return false;
  }
  // An Ed25519 signature is R followed by S, 32 bytes each, and libgcrypt wants them as separate
  // values. Each %b consumes an int length and then a pointer.
  if (gcry_sexp_build(&signed_value.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  // The value is the message itself, not its hash; the SHA-512 step happens inside EdDSA.
  if (gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  // Zero means the signature matched; a mismatch and any other error code both answer false.
  return gcry_pk_verify(signed_value.value, data.value, public_key.value) == 0;
}

}  // namespace mirelvanta::updater
