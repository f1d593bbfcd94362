/*
 * Checks how preferences are saved to and loaded from a JSON file, running the real functions
 * against a temporary data directory. The fixture supplies a provider for that directory; the
 * tests lay down files or obstacles, call save_preferences or load_preferences, and compare the
 * returned value or error, the bytes on disk and the captured log lines. A save checks the theme
 * first, then gets and creates the directory, writes preferences.tmp and renames it over
 * preferences.json. The failure tests block one of these steps at a time. Parameterized cases
 * cover the exact stored bytes and the tolerance of loading.
 */
#include <gtest/gtest.h>

#include "commands/preferences.hpp"
#include "storage/host_files.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::string_view kTarget = kPreferencesLogTarget;
constexpr char kInvalidTheme[] = "Invalid theme: must be 'light', 'dark', or 'system'";

class PreferencesTest : public ::testing::Test {
 protected:
  // Not created by the fixture, so tests can tell whether the code under test made it.
  std::filesystem::path data_dir() const { return temp_ / "data"; }
  std::filesystem::path file() const { return data_dir() / "preferences.json"; }
  std::filesystem::path temp_file() const { return data_dir() / "preferences.tmp"; }
  AppDataDirProvider provider() const {
    return [dir = data_dir()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
  }
  void put_file(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    write_file(file(), text);
  }

  TempDir temp_;
  LogCapture log_;
};

TEST_F(PreferencesTest, FirstRunAnswersTheDefaultsAndCreatesTheDirectoryButNoFile) {
  const auto loaded = load_preferences(provider());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // A missing file is the normal first run: load answers the defaults with an INFO line and leaves
  // writing a file to a save.
  EXPECT_EQ(*loaded, (AppPreferences{"system", std::nullopt}));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(log_.lines_for(kTarget), std::vector<std::string>{"INFO Preferences file not found, using defaults"});
}

// The stored bytes of every save, compared whole.
struct SaveCase {
  // Also the test name suffix, so it must be unique and hold just letters, digits and underscores.
  const char* name;
  AppPreferences preferences;
  const char* bytes;
};

class PreferencesSaveTest : public PreferencesTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(PreferencesSaveTest, WritesTheExactBytesAndLoadsThemBack) {
  const auto& c = GetParam();
  const auto saved = save_preferences(provider(), c.preferences);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_file(file()), c.bytes);
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
  const auto loaded = load_preferences(provider());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, c.preferences);
  EXPECT_EQ(log_.lines_for(kTarget),
            (std::vector<std::string>{"INFO Successfully saved preferences to " + log::quoted(file().string()),
                                      "INFO Successfully loaded preferences"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesSaveTest,
    ::testing::Values(
        SaveCase{"defaults", {"system", std::nullopt}, "{\n  \"theme\": \"system\",\n  \"language\": null\n}"},
        SaveCase{"dark_french", {"dark", "fr"}, "{\n  \"theme\": \"dark\",\n  \"language\": \"fr\"\n}"},
        SaveCase{"unknown_language", {"light", "xx"}, "{\n  \"theme\": \"light\",\n  \"language\": \"xx\"\n}"},
        SaveCase{"utf8_language", {"system", "\xe4\xb8\xad\xe6\x96\x87"},
                 "{\n  \"theme\": \"system\",\n  \"language\": \"\xe4\xb8\xad\xe6\x96\x87\"\n}"},
        SaveCase{"escaped_language", {"dark", "a\"b\\c\n"},
                 "{\n  \"theme\": \"dark\",\n  \"language\": \"a\\\"b\\\\c\\n\"\n}"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PreferencesTest, AnInvalidThemeIsRefusedWithoutTouchingTheDiskOrLogging) {
  const std::string stored = "{\n  \"theme\": \"dark\",\n  \"language\": null\n}";
  put_file(stored);
  // Matching is exact: upper case, a trailing space and the empty string are refused too. The
  // language is acceptable, so the theme alone causes the refusal.
  for (const char* theme : {"Dark", "blue", "", "light ", "SYSTEM"}) {
    const auto saved = save_preferences(provider(), AppPreferences{theme, "fr"});
    ASSERT_FALSE(saved.has_value()) << theme;
    EXPECT_EQ(saved.error(), kInvalidTheme);
  }
  EXPECT_EQ(read_file(file()), stored);
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
  EXPECT_TRUE(log_.records().empty());
}

// Files as a user or an older version may have left them.
struct LoadCase {
  const char* name;
  std::string content;
  std::optional<AppPreferences> loaded;  // none: the load fails with a parse error
  // Looked for inside the parser's own text, after the fixed prefix, so a case pins the cause
  // without the whole message.
  const char* error_part = "";
};

class PreferencesLoadTest : public PreferencesTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(PreferencesLoadTest, ReadsWhatItCanAndLeavesTheFileAlone) {
  const auto& c = GetParam();
  put_file(c.content);
  const auto loaded = load_preferences(provider());
  if (c.loaded) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, *c.loaded);
  } else {
    ASSERT_FALSE(loaded.has_value());
    // The caller's message and the log line carry the same parser text behind different prefixes,
    // so it is cut out once and used for both checks.
    const std::string prefix = "Failed to parse preferences: ";
    ASSERT_EQ(loaded.error().substr(0, prefix.size()), prefix);
    const std::string parser_error = loaded.error().substr(prefix.size());
    EXPECT_NE(parser_error.find(c.error_part), std::string::npos) << parser_error;
    EXPECT_EQ(log_.lines_for(kTarget), std::vector<std::string>{"ERROR Failed to parse preferences JSON: " + parser_error});
  }
  // Loading must not repair or rewrite a file, not even one it cannot parse.
  EXPECT_EQ(read_file(file()), c.content);
}

// Loading is more tolerant than saving: blue, which save_preferences refuses, loads as it stands,
// a missing language equals null and unknown keys are skipped. A missing or non-text theme is an
// error. So is an empty file, unlike a file that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesLoadTest,
    ::testing::Values(LoadCase{"unchecked_theme", R"({"theme": "blue"})", AppPreferences{"blue", std::nullopt}},
                      LoadCase{"missing_language", R"({"theme": "dark"})", AppPreferences{"dark", std::nullopt}},
                      LoadCase{"null_language", R"({"theme": "light", "language": null})", AppPreferences{"light", std::nullopt}},
                      LoadCase{"unknown_keys", R"({"zoom": 2, "language": "ar", "theme": "dark"})", AppPreferences{"dark", "ar"}},
                      LoadCase{"empty_file", "", std::nullopt, "unexpected end of input"},
                      LoadCase{"broken_json", R"({"theme": "dark",)", std::nullopt, "parse error"},
                      LoadCase{"no_theme", R"({"language": "fr"})", std::nullopt, "missing field `theme`"},
                      LoadCase{"theme_not_text", R"({"theme": 1})", std::nullopt, "`theme`"},
                      LoadCase{"language_not_text", R"({"theme": "dark", "language": 5})", std::nullopt, "`language`"},
                      LoadCase{"not_an_object", R"(["dark"])", std::nullopt, "object"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PreferencesTest, ABrokenFileIsReplacedByTheNextSave) {
  put_file("{");
  ASSERT_FALSE(load_preferences(provider()).has_value());
  ASSERT_TRUE(save_preferences(provider(), AppPreferences{"dark", std::nullopt}).has_value());
  EXPECT_EQ(*load_preferences(provider()), (AppPreferences{"dark", std::nullopt}));
}

TEST_F(PreferencesTest, AFileThatIsNotUtf8FailsToRead) {
  // The byte 0xff cannot occur in UTF-8, so this fails while reading, before the parser: the
  // message says read, not parse, and is logged word for word.
  put_file("{\"theme\": \"\xff\"}");
  const auto loaded = load_preferences(provider());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Failed to read preferences file: stream did not contain valid UTF-8");
  EXPECT_EQ(log_.lines_for(kTarget), std::vector<std::string>{"ERROR " + loaded.error()});
}

TEST_F(PreferencesTest, AnUnreadableFileFailsWithTheSystemError) {
  // The path exists, so load does not take the first-run branch and the error comes from reading.
  std::filesystem::create_directories(file());  // metadata readable, content not
  const auto loaded = load_preferences(provider());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Failed to read preferences file: Is a directory");
}

TEST_F(PreferencesTest, DirectoryFailuresAreReturnedUnlogged) {
  const AppDataDirProvider no_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string{"no home directory found"});
  };
  EXPECT_EQ(load_preferences(no_dir).error(), "Failed to get app data directory: no home directory found");
  EXPECT_EQ(save_preferences(no_dir, AppPreferences{}).error(), "Failed to get app data directory: no home directory found");

  write_file(temp_ / "blocker", "a file where a directory should be");
  // A path below a regular file cannot be created, so the step after the provider fails.
  // AppPreferences{} has the valid theme system, so save gets past its theme check to this step.
  const AppDataDirProvider blocked = [dir = temp_ / "blocker" / "data"]()
      -> std::expected<std::filesystem::path, std::string> { return dir; };
  EXPECT_EQ(load_preferences(blocked).error(), "Failed to create app data directory: Not a directory");
  EXPECT_EQ(save_preferences(blocked, AppPreferences{}).error(), "Failed to create app data directory: Not a directory");
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(PreferencesTest, AFailedWriteLeavesTheOldFileIntact) {
  const std::string stored = "{\n  \"theme\": \"light\",\n  \"language\": null\n}";
  put_file(stored);
  // Opening a directory for writing fails before preferences.json is involved, which is what
  // writing under a second name first achieves.
  std::filesystem::create_directories(temp_file() / "occupied");  // the temporary file cannot be opened
  const auto saved = save_preferences(provider(), AppPreferences{"dark", std::nullopt});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to write preferences file: Is a directory");
  EXPECT_EQ(log_.lines_for(kTarget), std::vector<std::string>{"ERROR Failed to write preferences file: Is a directory"});
  EXPECT_EQ(read_file(file()), stored);
}

TEST_F(PreferencesTest, AFailedRenameRemovesTheTemporaryFile) {
  // Here the temporary file is written and the rename fails, so the save has something of its own
  // to remove.
  std::filesystem::create_directories(file() / "occupied");  // a non-empty directory cannot be replaced
  const auto saved = save_preferences(provider(), AppPreferences{"dark", std::nullopt});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Failed to finalize preferences file: Is a directory");
  EXPECT_EQ(log_.lines_for(kTarget), std::vector<std::string>{"ERROR Failed to finalize preferences file: Is a directory"});
  EXPECT_FALSE(std::filesystem::exists(temp_file()));
  EXPECT_TRUE(std::filesystem::is_directory(file() / "occupied"));
}

TEST(PreferencesJson, DebugAndJsonForms) {
  const AppPreferences preferences{"dark", "fr"};
  EXPECT_EQ(debug_string(preferences), R"(AppPreferences { theme: "dark", language: Some("fr") })");
  EXPECT_EQ(debug_string(AppPreferences{}), R"(AppPreferences { theme: "system", language: None })");
  // Plain nlohmann::json would sort language before theme; the order here, as in the saved file,
  // puts the theme first.
  EXPECT_EQ(to_json(preferences).dump(), R"({"theme":"dark","language":"fr"})");
}

}  // namespace
}  // namespace mirelvanta
