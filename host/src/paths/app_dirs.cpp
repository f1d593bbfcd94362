/*
 * Works out where the application keeps its data and its logs, without creating either directory.
 * On Windows the base comes from the known folders; elsewhere the environment is read into a
 * struct and the xdg functions derive the path from that struct alone. Failures come back as text
 * for the caller to report.
 */
#include "paths/app_dirs.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace mirelvanta::paths {

namespace {

// Unset, empty and relative values all count as absent: "data" is ignored, "/srv/data" is used.
std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path{*value};
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The XDG value wins, then the home directory: with no XDG value and home /home/user,
// ".local/share" gives /home/user/.local/share. The last argument must be relative, since joining
// an absolute path would discard the home part.
std::expected<std::filesystem::path, std::string> xdg_base(const std::optional<std::string>& xdg_value,
                                                           const XdgEnvironment& env,
                                                           std::string_view home_relative) {
  if (auto base = absolute_or_none(xdg_value)) return *base;
  if (auto home = absolute_or_none(env.home)) return *home / std::filesystem::path{home_relative};
  return std::unexpected(std::string{"no home directory found"});
}

}  // namespace

std::expected<std::filesystem::path, std::string> xdg_app_data_dir(const XdgEnvironment& env) {
  auto base = xdg_base(env.data_home, env, ".local/share");
  if (!base) return base;
  return *base / std::filesystem::path{kAppIdentifier};
}

std::expected<std::filesystem::path, std::string> xdg_app_log_dir(const XdgEnvironment& env) {
  auto base = xdg_base(env.state_home, env, ".local/state");
  if (!base) return base;
  return *base / std::filesystem::path{kAppIdentifier} / "logs";
}

#ifdef _WIN32

namespace {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    // The buffer must be released whether or not the call succeeded; freeing null does nothing.
    CoTaskMemFree(raw);
    char text[32];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return std::unexpected(std::string{"known folder lookup failed: "} + text);
  }
  // Copies the text, so the buffer can be freed next.
  std::filesystem::path path{raw};
  CoTaskMemFree(raw);
  return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = known_folder(FOLDERID_RoamingAppData);
  if (!base) return base;
  return *base / std::filesystem::path{kAppIdentifier};
}

// Logs go under the local folder, which does not roam with the user's profile as the data folder
// can.
std::expected<std::filesystem::path, std::string> app_log_dir() {
  auto base = known_folder(FOLDERID_LocalAppData);
  if (!base) return base;
  return *base / std::filesystem::path{kAppIdentifier} / "logs";
}

#else

namespace {

// Keeps unset apart from set but empty, and copies the text because later environment changes may
// invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string{value};
}

// HOME first, as every XDG-following program does; the account database when it is unset.
std::optional<std::string> home_directory() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed size to suggest, hence the fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are checked. The
  // entry's strings lie in the local buffer and are copied out before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::string{found->pw_dir};
  }
  return std::nullopt;
}

// Read afresh on each call, so nothing is cached between lookups.
XdgEnvironment current_environment() {
  return XdgEnvironment{env_value("XDG_DATA_HOME"), env_value("XDG_STATE_HOME"), home_directory()};
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir() { return xdg_app_data_dir(current_environment()); }

std::expected<std::filesystem::path, std::string> app_log_dir() { return xdg_app_log_dir(current_environment()); }

#endif

}  // namespace mirelvanta::paths
