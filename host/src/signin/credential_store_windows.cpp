// The Windows Credential Manager store: generic credentials of the current user, kept on this machine
// (never roamed, never in a file of ours). A credential's blob holds at most 2560 bytes, so a secret
// is kept in pieces: "<base>" holds the number of pieces, "<base>#<i>" each piece, where <base> is
// "com.mirelvanta.desktop.Session:<origin>:<key>".

#include <windows.h>

#include <wincred.h>

#include "common/windows_text.hpp"
#include "signin/credential_store.hpp"

namespace mirelvanta::signin {

namespace {

constexpr std::size_t kPiece = CRED_MAX_CREDENTIAL_BLOB_SIZE;
// Limits a secret to 64 * 2560 = 163840 bytes and keeps the count within the two digits
// piece_count accepts.
constexpr std::size_t kMaxPieces = 64;

SignInError from_error(DWORD code) {
  const std::string reason = windows::system_message(code);
  // No logon session to keep credentials in (a service account, a broken profile): no store at all.
  if (code == ERROR_NO_SUCH_LOGON_SESSION) return errors::store_unavailable(reason);
  return errors::store(reason);
}

// found keeps a credential that does not exist apart from one whose blob is empty.
struct Read {
  bool found = false;
  std::string blob;
};

std::expected<Read, DWORD> read_credential(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // Read at once, before another system call can replace the thread's last error.
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return Read{};
    return std::unexpected(code);
  }
  Read result{true, std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize)};
  // The system's buffer holds the secret in plain form, so it is wiped while it is still ours,
  // before CredFree.
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return result;
}

std::expected<void, DWORD> write_credential(const std::wstring& target, const std::wstring& user, std::string_view blob) {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // The structure's fields are not const, but CredWriteW only reads them, so the casts change
  // nothing.
  credential.TargetName = const_cast<LPWSTR>(target.c_str());
  credential.UserName = const_cast<LPWSTR>(user.c_str());
  // Outlasts the logon session, so the entry is still there after the user logs off and on again.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(blob.data()));
  if (!CredWriteW(&credential, 0)) return std::unexpected(GetLastError());
  return {};
}

// A credential that is not there counts as removed, which lets erase try pieces that may never
// have existed.
std::expected<void, DWORD> remove_credential(const std::wstring& target) {
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) return std::unexpected(GetLastError());
  return {};
}

// Reads the head's decimal count: "12" gives 1, then 1 * 10 + 2 = 12. Empty text, a non-digit,
// "0", "65" and anything longer than two characters give nullopt, so a damaged head cannot start a
// long loop.
std::optional<std::size_t> piece_count(const std::string& blob) {
  if (blob.empty() || blob.size() > 2) return std::nullopt;
  std::size_t count = 0;
  for (const char c : blob) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  if (count == 0 || count > kMaxPieces) return std::nullopt;
  return count;
}

// The head decides whether an entry exists: without it get finds nothing and erase has nothing to
// do, whatever pieces there are.
class WindowsCredentialStore final : public CredentialStore {
 public:
  explicit WindowsCredentialStore(const std::string& origin) : prefix_(windows::widen("com.mirelvanta.desktop.Session:" + origin + ":")) {}

  std::expected<std::optional<std::string>, SignInError> get(std::string_view key) override {
    const std::wstring base = target(key);
    auto head = read_credential(base);
    if (!head) return std::unexpected(from_error(head.error()));
    if (!head->found) return std::optional<std::string>{};
    auto count = piece_count(head->blob);
    if (!count) return std::unexpected(errors::store("the stored entry cannot be read"));
    std::string secret;
    for (std::size_t i = 0; i < *count; ++i) {
      auto piece = read_credential(base + L"#" + std::to_wstring(i));
      if (!piece) return std::unexpected(from_error(piece.error()));
      // The head promised this piece, so its absence is an error and not a missing entry; a
      // shortened secret is never returned.
      if (!piece->found) return std::unexpected(errors::store("the stored entry is incomplete"));
      secret += piece->blob;
      SecureZeroMemory(piece->blob.data(), piece->blob.size());
    }
    return std::optional<std::string>{std::move(secret)};
  }

  std::expected<void, SignInError> put(std::string_view key, std::string_view secret) override {
    // Rounds up: 5120 bytes take 2 pieces, 5121 take 3. An empty secret still gets one empty
    // piece, because piece_count rejects 0.
    const std::size_t count = secret.empty() ? 1 : (secret.size() + kPiece - 1) / kPiece;
    if (count > kMaxPieces) return std::unexpected(errors::store("the secret is too large"));
    const std::wstring base = target(key);
    const std::wstring user = windows::widen(std::string(key));
    // The old count must be read before the head is overwritten; it tells which pieces are left
    // over at the end.
    std::optional<std::size_t> before;
    if (auto head = read_credential(base); head && head->found) before = piece_count(head->blob);
    for (std::size_t i = 0; i < count; ++i) {
      // 6000 bytes are written as 2560, 2560 and 880; substr cuts the last piece short by itself.
      if (auto written = write_credential(base + L"#" + std::to_wstring(i), user, secret.substr(std::min(secret.size(), i * kPiece), kPiece)); !written) {
        return std::unexpected(from_error(written.error()));
      }
    }
    // Written after the pieces, so a new key stays "not found" until all of them are stored.
    if (auto written = write_credential(base, user, std::to_string(count)); !written) return std::unexpected(from_error(written.error()));
    // Pieces of a longer secret before.
    for (std::size_t i = count; before && i < *before; ++i) (void)remove_credential(base + L"#" + std::to_wstring(i));
    return {};
  }

  std::expected<void, SignInError> erase(std::string_view key) override {
    const std::wstring base = target(key);
    auto head = read_credential(base);
    if (!head) return std::unexpected(from_error(head.error()));
    if (!head->found) return {};
    // The head goes first: from here on get reports no entry, even if removing a piece fails
    // below.
    if (auto removed = remove_credential(base); !removed) return std::unexpected(from_error(removed.error()));
    // With an unreadable count, every index a put could have used is tried.
    const std::size_t count = piece_count(head->blob).value_or(kMaxPieces);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto removed = remove_credential(base + L"#" + std::to_wstring(i)); !removed) return std::unexpected(from_error(removed.error()));
    }
    return {};
  }

 private:
  std::wstring target(std::string_view key) const { return prefix_ + windows::widen(std::string(key)); }

  std::wstring prefix_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store(std::string origin) {
  return std::make_unique<WindowsCredentialStore>(origin);
}

}  // namespace mirelvanta::signin
