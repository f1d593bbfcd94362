#pragma once

// Where the host keeps its files, by the platform's conventions:
//   Linux:   data  $XDG_DATA_HOME/com.mirelvanta.desktop      (default ~/.local/share/...)
//            logs  $XDG_STATE_HOME/com.mirelvanta.desktop/logs (default ~/.local/state/...)
//   Windows: data  %APPDATA%\com.mirelvanta.desktop            (the roaming application data folder)
//            logs  %LOCALAPPDATA%\com.mirelvanta.desktop\logs  (the local application data folder)
// Nothing is created here; each user of a directory creates it when it needs it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelvanta::paths {

inline constexpr std::string_view kAppIdentifier = "com.mirelvanta.desktop";

std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> app_log_dir();

// The inputs of the Linux rules, so that they can be checked without touching the real environment.
// Relative XDG values are ignored, as the XDG base directory rules require.
struct XdgEnvironment {
  std::optional<std::string> data_home;   // XDG_DATA_HOME
  std::optional<std::string> state_home;  // XDG_STATE_HOME
  std::optional<std::string> home;        // HOME, else the account's home directory
};

std::expected<std::filesystem::path, std::string> xdg_app_data_dir(const XdgEnvironment& env);
std::expected<std::filesystem::path, std::string> xdg_app_log_dir(const XdgEnvironment& env);

}  // namespace mirelvanta::paths
