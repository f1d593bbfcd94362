#pragma once

// The user's lasting UI choices in "preferences.json" in the application data directory:
//   {
//     "theme": "system",
//     "language": null
//   }
// (keys in that order, two-space indentation, no line break at the end). Every load reads the file
// and every save replaces it atomically; nothing is kept in memory.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_data.hpp"

namespace mirelvanta {

struct AppPreferences {
  // "light", "dark" or "system" when saved; a loaded file is not checked.
  std::string theme = "system";
  // A language code such as "fr"; none means the UI follows the system locale.
  std::optional<std::string> language;

  friend bool operator==(const AppPreferences&, const AppPreferences&) = default;
};

// {"theme": ..., "language": text or null}, keys in that order.
nlohmann::ordered_json to_json(const AppPreferences& preferences);
// Accepts any object with a string `theme`; `language` may be missing, null or a string; other keys
// are ignored. The error is the reason, for example "missing field `theme`".
std::expected<AppPreferences, std::string> preferences_from_json(const nlohmann::json& value);
// `AppPreferences { theme: "dark", language: Some("fr") }`
std::string debug_string(const AppPreferences& preferences);

inline constexpr std::string_view kPreferencesLogTarget = "mirelvanta_app_lib::commands::preferences";

// The bodies of `load_preferences` and `save_preferences`; errors are the message texts the UI shows.
std::expected<AppPreferences, std::string> load_preferences(const AppDataDirProvider& data_dir);
std::expected<void, std::string> save_preferences(const AppDataDirProvider& data_dir,
                                                  const AppPreferences& preferences);

}  // namespace mirelvanta
