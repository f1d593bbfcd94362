// The Secret Service store (Linux): libsecret over D-Bus.

#include "signin/credential_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace mirelvanta::signin {

namespace {

// The static schema is built once, on the first call, and lives until the program ends, so the
// pointer stays valid for every libsecret call. The entry with the null name ends the attribute
// list.
const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "com.mirelvanta.desktop.Session",
      SECRET_SCHEMA_NONE,
      {{"origin", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// No session bus, or nothing owns the Secret Service name: the store is not there at all.
bool means_unavailable(const GError* error) {
  // An error code has a meaning only within its domain, so the domain is compared first.
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_NO_SERVER ||
           error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT ||
           error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  // An I/O error counts as unavailable whatever its code; other domains, such as libsecret's own,
  // become STORE.
  return error->domain == G_IO_ERROR;
}

// Takes ownership of a non-null error: it is freed here, after its message was copied, and callers
// must not use it again.
SignInError from_gerror(GError* error) {
  std::string reason = error->message != nullptr ? error->message : "unknown error";
  SignInError result = means_unavailable(error) ? errors::store_unavailable(reason) : errors::store(reason);
  g_error_free(error);
  return result;
}

// An entry is found by its origin and kind together, so two origins can use the same key without
// meeting. The calls are synchronous and block the calling thread until the service has answered.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string origin) : origin_(std::move(origin)) {}

  std::expected<std::optional<std::string>, SignInError> get(std::string_view key) override {
    // A string_view need not end in a zero byte, which the C interface requires, hence the copy.
    const std::string kind(key);
    GError* error = nullptr;
    // The last nullptr ends the list of attribute names and values; without it the call would read
    // past its arguments.
    gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &error, "origin", origin_.c_str(), "kind",
                                                kind.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    // Null without an error means that no entry matches. The error has to be checked first, since
    // a failed lookup returns null too.
    if (secret == nullptr) return std::optional<std::string>{};
    std::optional<std::string> value{std::string(secret)};
    // Wipes libsecret's buffer as well as freeing it, so the value must be copied before.
    secret_password_free(secret);
    return value;
  }

  std::expected<void, SignInError> put(std::string_view key, std::string_view secret) override {
    const std::string kind(key);
    const std::string label = "Mirelvanta sign-in (" + kind + ")";
    const std::string text(secret);
    GError* error = nullptr;
    // Storing under attributes that already exist replaces that entry's secret.
    const gboolean stored = secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       text.c_str(), nullptr, &error, "origin", origin_.c_str(),
                                                       "kind", kind.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (!stored) return std::unexpected(errors::store("the secret was not stored"));
    return {};
  }

  std::expected<void, SignInError> erase(std::string_view key) override {
    const std::string kind(key);
    GError* error = nullptr;
    // The result only tells whether something was removed, so it is ignored: an absent entry
    // leaves error null and counts as success.
    secret_password_clear_sync(session_schema(), nullptr, &error, "origin", origin_.c_str(), "kind", kind.c_str(),
                               nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    return {};
  }

 private:
  std::string origin_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string origin) {
  return std::make_unique<SecretServiceStore>(std::move(origin));
}

std::unique_ptr<CredentialStore> make_system_credential_store(std::string origin) {
  return make_secret_service_store(std::move(origin));
}

}  // namespace mirelvanta::signin
