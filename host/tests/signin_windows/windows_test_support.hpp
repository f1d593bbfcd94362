#pragma once

// What the Windows sign-in tests share: the local service that with_local_service.sh started, its
// development CA put into (and taken out of) the local machine's Root store as an administrator would,
// and the stand-in browser registered as the machine's handler of https links.

#include <windows.h>

#include <wincrypt.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/windows_text.hpp"

namespace mirelvanta::signin::windows_test {

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

inline std::string origin() { return "https://localhost:" + env("MIRELVANTA_TEST_SERVICE_PORT"); }

// The development CA's certificate in DER.
inline std::vector<BYTE> ca_der() {
  std::ifstream in(std::filesystem::path(windows::widen(env("MIRELVANTA_TEST_CA"))), std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return {};
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  return der;
}

inline HCERTSTORE machine_root() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

// The development CA in the local machine's Root store, as an administrator would put it (true), or
// out of it again (false).
inline bool trust_ca(bool trusted) {
  const auto der = ca_der();
  if (der.empty()) return false;
  HCERTSTORE store = machine_root();
  if (store == nullptr) return false;
  bool done = true;
  if (trusted) {
    done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = wanted != nullptr ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr) : nullptr;
    if (found != nullptr) done = CertDeleteCertificateFromStore(found) != FALSE;
    if (wanted != nullptr) CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
  return done;
}

// The machine's handler of https links (Wine's shell reads the machine's classes, not the user's),
// set to `command`; the old one is given back by restore().
class HttpsHandler {
 public:
  static constexpr const wchar_t* kKey = L"Software\\Classes\\https\\shell\\open\\command";
  bool set(const std::wstring& command) {
    if (!saved_) {
      saved_ = true;
      had_ = read(old_);
    }
    return write(command);
  }
  void restore() {
    if (saved_ && had_) write(old_);
    saved_ = false;
  }
  ~HttpsHandler() { restore(); }

 private:
  static bool read(std::wstring& out) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) return false;
    out = value;
    return true;
  }
  static bool write(const std::wstring& command) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) return false;
    const bool set = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return set;
  }
  // GCC 12 misreads an optional string here (maybe-uninitialized): a flag beside it instead.
  bool saved_ = false;
  bool had_ = false;
  std::wstring old_;
};

// A whole file's bytes; nullopt when it cannot be opened.
inline std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Any file under `root` whose bytes hold `needle`.
inline std::optional<std::filesystem::path> file_holding(const std::filesystem::path& root, const std::string& needle) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, error), end; it != end;
       it.increment(error)) {
    if (error) break;
    // Not into links (Wine links some profile folders to the Linux home).
    const DWORD attributes = GetFileAttributesW(it->path().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(error)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error) || it->file_size(error) > (8U << 20)) continue;
    auto text = read_text(it->path());
    if (text && text->find(needle) != std::string::npos) return it->path();
  }
  return std::nullopt;
}

inline std::filesystem::path program_folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

}  // namespace mirelvanta::signin::windows_test
