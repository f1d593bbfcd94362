/*
 * Keeps the entries in a map inside the object, so they vanish with it. Each method takes the same
 * mutex for its whole run, and get, put and erase look at unavailable_ before they touch entries_,
 * so a simulated outage reads and changes nothing.
 */
#include "signin/credential_store.hpp"

// The in-memory store, the same on every platform; the system stores are credential_store_secret.cpp
// (Linux) and credential_store_windows.cpp.

namespace mirelvanta::signin {

std::expected<std::optional<std::string>, SignInError> MemoryCredentialStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return std::unexpected(errors::store_unavailable(*unavailable_));
  auto found = entries_.find(key);
  // A missing key is a success with an empty optional, not an error.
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
  if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
  return {};
}

// Entries stay as they are during an outage and can be read again after nullopt.
void MemoryCredentialStore::set_unavailable(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(reason);
}

}  // namespace mirelvanta::signin
