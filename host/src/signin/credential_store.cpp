/*
 * Keeps named secrets for one service origin, either in the desktop's Secret Service or in memory.
 * The Secret Service variant holds nothing but the origin: its calls go straight to libsecret,
 * block until it answers, and identify an entry by origin and key together. GLib errors are sorted
 * into "no store there" and "the store failed" before they reach the caller. The in-memory variant
 * guards its map with a mutex and can be switched to fail like a missing store.
 */
#include "signin/credential_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace mirelvanta::signin {

namespace {

const SecretSchema* session_schema() {
  // Static because libsecret receives a pointer to it on each call. The entry with the null name
  // ends the attribute list.
  static const SecretSchema schema = {
      "com.mirelvanta.desktop.Session",
      SECRET_SCHEMA_NONE,
      {{"origin", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// No session bus, or nothing owns the Secret Service name: the store is not there at all.
bool means_unavailable(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || error->code == G_DBUS_ERROR_NO_SERVER ||
           error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT ||
           error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  // Outside D-Bus, a GIO error of whatever code counts as unavailable; errors of other domains are
  // plain store failures.
  return error->domain == G_IO_ERROR;
}

// Takes ownership of the error: the text is copied out before the free, so the caller must not use
// the pointer afterwards.
SignInError from_gerror(GError* error) {
  std::string reason = error->message != nullptr ? error->message : "unknown error";
  SignInError result = means_unavailable(error) ? errors::store_unavailable(reason) : errors::store(reason);
  g_error_free(error);
  return result;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string origin) : origin_(std::move(origin)) {}

  std::expected<std::optional<std::string>, SignInError> get(std::string_view key) override {
    const std::string kind(key);
    GError* error = nullptr;
    // The attribute names and values are variadic, so the list has to end with a null pointer, and
    // the values must be null-terminated, hence the string copy of the key.
    gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &error, "origin", origin_.c_str(), "kind",
                                                kind.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error));
    // A null result without an error means that there is no such entry, which is why the error is
    // checked first.
    if (secret == nullptr) return std::optional<std::string>{};
    // Copied before the free, which wipes and releases libsecret's buffer.
    std::optional<std::string> value{std::string(secret)};
    secret_password_free(secret);
    return value;
  }

  std::expected<void, SignInError> put(std::string_view key, std::string_view secret) override {
    const std::string kind(key);
    const std::string label = "Mirelvanta sign-in (" + kind + ")";
    const std::string text(secret);
    GError* error = nullptr;
    // An entry with the same origin and kind is replaced, so a key holds one secret at a time.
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
    // The returned flag is ignored because it is also false when nothing matched; only the error
    // tells a real failure from a missing entry.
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

std::expected<std::optional<std::string>, SignInError> MemoryCredentialStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(errors::store_unavailable(*unavailable_));
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

std::expected<void, SignInError> MemoryCredentialStore::put(std::string_view key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(errors::store_unavailable(*unavailable_));
  entries_.insert_or_assign(std::string(key), std::string(secret));
  return {};
}

std::expected<void, SignInError> MemoryCredentialStore::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(errors::store_unavailable(*unavailable_));
  // A missing key falls through to success, as in the Secret Service variant.
  if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
  return {};
}

// The entries are left alone, so secrets stored before a simulated outage can be read again once
// the reason is cleared.
void MemoryCredentialStore::set_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(reason);
}

}  // namespace mirelvanta::signin
