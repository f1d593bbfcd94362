/*
 * Turns the preferences into JSON text and back, and loads or saves them as one file. Both
 * directions ask the provider for the directory and create it if needed, so even a load can create
 * it. A load goes from text to JSON to a checked structure; a save goes from a theme check to JSON
 * text to an atomic write. No state is kept between calls, and failures come back as text for the
 * caller.
 */
#include "commands/preferences.hpp"

#include <system_error>

#include "logging/log.hpp"
#include "storage/host_files.hpp"
#include "storage/json_text.hpp"

namespace mirelvanta {

namespace {

constexpr std::string_view kTarget = kPreferencesLogTarget;
constexpr std::string_view kFileName = "preferences.json";

std::expected<std::filesystem::path, std::string> resolve_path(const AppDataDirProvider& data_dir) {
  auto dir = data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error());
  std::error_code error;
  std::filesystem::create_directories(*dir, error);
  if (error) return std::unexpected("Failed to create app data directory: " + error.message());
  return *dir / std::filesystem::path{kFileName};
}

bool is_valid_theme(std::string_view theme) { return theme == "light" || theme == "dark" || theme == "system"; }

}  // namespace

nlohmann::ordered_json to_json(const AppPreferences& preferences) {
  nlohmann::ordered_json json;
  json["theme"] = preferences.theme;
  // An unset language is written as an explicit null, so the output has both keys.
  json["language"] = preferences.language ? nlohmann::ordered_json(*preferences.language) : nullptr;
  return json;
}

std::expected<AppPreferences, std::string> preferences_from_json(const nlohmann::json& value) {
  // A lookup in a non-object finds nothing, so without this test an array would be reported as a
  // missing `theme`.
  if (!value.is_object()) return std::unexpected(std::string{"invalid type: expected an object"});
  const auto theme = value.find("theme");
  if (theme == value.end()) return std::unexpected(std::string{"missing field `theme`"});
  if (!theme->is_string()) return std::unexpected(std::string{"invalid type for `theme`: expected a string"});
  AppPreferences preferences;
  preferences.theme = theme->get<std::string>();
  // A missing key and a null both leave the language unset; a number such as 5 is an error rather
  // than being ignored.
  if (const auto language = value.find("language"); language != value.end() && !language->is_null()) {
    if (!language->is_string()) {
      return std::unexpected(std::string{"invalid type for `language`: expected a string or null"});
    }
    preferences.language = language->get<std::string>();
  }
  return preferences;
}

std::string debug_string(const AppPreferences& preferences) {
  std::string text = "AppPreferences { theme: " + log::quoted(preferences.theme) + ", language: ";
  text += preferences.language ? "Some(" + log::quoted(*preferences.language) + ")" : std::string{"None"};
  return text + " }";
}

std::expected<AppPreferences, std::string> load_preferences(const AppDataDirProvider& data_dir) {
  log::debug(kTarget, "Loading preferences from disk");
  const auto path = resolve_path(data_dir);
  if (!path) return std::unexpected(path.error());
  // Having no file is a success with the defaults, and nothing is written here; the file first
  // appears on a save.
  if (!storage::metadata_readable(*path)) {
    log::info(kTarget, "Preferences file not found, using defaults");
    return AppPreferences{};
  }
  const auto text = storage::read_text_file(*path);
  if (!text) {
    const std::string message = "Failed to read preferences file: " + text.error();
    log::error(kTarget, message);
    return std::unexpected(message);
  }
  const auto json = storage::parse_json(*text);
  // Broken JSON and JSON of the wrong shape share one error path: the text `{}` parses, fails the
  // field check and comes back as "Failed to parse preferences: missing field `theme`".
  auto preferences = json ? preferences_from_json(*json) : std::unexpected(json.error());
  if (!preferences) {
    log::error(kTarget, "Failed to parse preferences JSON: " + preferences.error());
    return std::unexpected("Failed to parse preferences: " + preferences.error());
  }
  log::info(kTarget, "Successfully loaded preferences");
  return preferences;
}

std::expected<void, std::string> save_preferences(const AppDataDirProvider& data_dir,
                                                  const AppPreferences& preferences) {
  // Checked before the path is resolved, so a theme such as "blue" creates no directory and leaves
  // an existing file as it was.
  if (!is_valid_theme(preferences.theme)) {
    return std::unexpected(std::string{"Invalid theme: must be 'light', 'dark', or 'system'"});
  }
  log::debug(kTarget, "Saving preferences to disk: " + debug_string(preferences));
  const auto path = resolve_path(data_dir);
  if (!path) return std::unexpected(path.error());
  std::string text;
  try {
    // The theme is one of three plain words by now, so it is a language with invalid UTF-8 that
    // can make dump throw.
    text = to_json(preferences).dump(2);
  } catch (const nlohmann::json::exception& e) {
    const std::string message = std::string{"Failed to serialize preferences: "} + e.what();
    log::error(kTarget, message);
    return std::unexpected(message);
  }
  const auto written = storage::write_atomically(*path, text);
  if (!written) {
    const auto& failure = written.error();
    if (failure.step == storage::WriteFailure::Step::WriteTemp) {
      const std::string message = "Failed to write preferences file: " + failure.error;
      log::error(kTarget, message);
      return std::unexpected(message);
    }
    const std::string message = "Failed to finalize preferences file: " + failure.error;
    log::error(kTarget, message);
    // A leftover temporary file is only logged; the caller gets the reason the save failed.
    if (failure.cleanup_error) {
      log::warn(kTarget, "Failed to remove temp file after rename failure: " + *failure.cleanup_error);
    }
    return std::unexpected(message);
  }
  log::info(kTarget, "Successfully saved preferences to " + log::quoted(path->string()));
  return {};
}

}  // namespace mirelvanta
