#pragma once

// Where the session lives: the system credential store. On Linux that is the Secret Service (libsecret
// over D-Bus), on Windows the Credential Manager; tests and builds without one use the in-memory
// store. Entries are secrets named by a short key ("session", "signed-out") under the service origin.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signin/errors.hpp"

namespace mirelvanta::signin {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // STORE_UNAVAILABLE when no store answers, STORE for other failures.
  virtual std::expected<std::optional<std::string>, SignInError> get(std::string_view key) = 0;
  virtual std::expected<void, SignInError> put(std::string_view key, std::string_view secret) = 0;
  // Removing what is not there succeeds.
  virtual std::expected<void, SignInError> erase(std::string_view key) = 0;
};

// The system's store for the service origin: the Secret Service on Linux, the Credential Manager
// (generic credentials of the user, credential_store_windows.cpp) on Windows.
std::unique_ptr<CredentialStore> make_system_credential_store(std::string origin);

#ifndef _WIN32
// The Secret Service, entries labelled "Mirelvanta sign-in (<key>)" with the attributes
// origin=<service origin> and kind=<key> under the schema "com.mirelvanta.desktop.Session".
std::unique_ptr<CredentialStore> make_secret_service_store(std::string origin);
#endif

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, SignInError> get(std::string_view key) override;
  std::expected<void, SignInError> put(std::string_view key, std::string_view secret) override;
  std::expected<void, SignInError> erase(std::string_view key) override;
  // Makes every call fail as if no store answered (reason given), or succeed again (nullopt).
  void set_unavailable(std::optional<std::string> reason);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> unavailable_;
};

}  // namespace mirelvanta::signin
