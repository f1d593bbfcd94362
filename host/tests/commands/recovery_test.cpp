/*
 * Exercises saving, loading and sweeping of emergency data, kept as one JSON file per name in
 * data/recovery. A save checks the name, then the size of the formatted text, then the
 * directories, and goes through a .tmp file that is renamed to .json; a load reads the file back
 * and reports failures as RecoveryError types. Cleanup sweeps the same directory, removes .json
 * entries by modification time and returns a count, logging what it had to skip. The tests use
 * real files with modification times set by hand. The last part wraps the directory listing to
 * inject an unreadable entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>

#include "commands/recovery.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta {

// Failures show the wire form.
void PrintTo(const RecoveryError& error, std::ostream* out) { *out << to_json(error).dump(); }

namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::string_view kTarget = kRecoveryLogTarget;
constexpr char kInvalidName[] = "Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed";
constexpr char kTooLong[] = "Filename too long (max 100 characters)";
constexpr char kEmpty[] = "Filename cannot be empty";

class RecoveryTest : public ::testing::Test {
 protected:
  // The fixture creates neither directory, so tests can check that a refused call has not created
  // them either.
  std::filesystem::path data_dir() const { return temp_ / "data"; }
  std::filesystem::path store() const { return data_dir() / "recovery"; }
  AppDataDirProvider provider() const {
    return [dir = data_dir()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
  }

  TempDir temp_;
  LogCapture log_;
};

struct NameCase {
  std::string name;
  const char* error;  // empty: accepted
};

class RecoveryNameTest : public RecoveryTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RecoveryNameTest, TheNameRuleAppliesInOrderBeforeAnyFileAccess) {
  const auto& c = GetParam();
  const auto valid = validate_recovery_filename(c.name);
  // The string_view compares content; comparing the const char* with "" would compare addresses.
  // Accepted names end here, and later tests save and load such names.
  if (std::string_view{c.error}.empty()) {
    EXPECT_TRUE(valid.has_value()) << valid.error();
    return;
  }
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error(), c.error);
  // Through the commands: the same message, and the store is not even created.
  const auto saved = save_emergency_data(provider(), c.name, nlohmann::json{{"a", 1}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), RecoveryError::validation(c.error));
  const auto loaded = load_emergency_data(provider(), c.name);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), RecoveryError::validation(c.error));
  // The parent of the store is missing too, so the name was refused before any directory was made.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// times counts units, not bytes: a two-byte UTF-8 character repeated 60 times gives 60 characters
// in 120 bytes, which the length cases below rely on.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The rules apply in the order empty, too long, invalid. Length counts characters: 101 two-byte
// ones are too long, while 60 of them in 120 bytes pass that rule and fail the next. One dot is
// allowed with something on both sides and no dash after it, so state.v2 and _.9 pass while .json,
// a. and a.b-c do not. The explicit length 3 keeps the zero byte inside the std::string.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryNameTest,
    ::testing::Values(NameCase{"", kEmpty}, NameCase{repeat("a", 101), kTooLong},
                      NameCase{repeat("a", 50) + "/" + repeat("b", 50), kTooLong},  // too long wins over invalid
                      NameCase{repeat("\xc3\xa9", 101), kTooLong},                 // 101 characters, 202 bytes
                      NameCase{repeat("\xc3\xa9", 60), kInvalidName},              // 60 characters, 120 bytes
                      NameCase{repeat("a", 100), ""}, NameCase{repeat("a", 96) + ".bak", ""},
                      NameCase{"../x", kInvalidName}, NameCase{"a b", kInvalidName}, NameCase{"a.b.c", kInvalidName},
                      NameCase{".json", kInvalidName}, NameCase{"a.", kInvalidName}, NameCase{"a/b", kInvalidName},
                      NameCase{"a\\b", kInvalidName}, NameCase{"..", kInvalidName}, NameCase{"a.b-c", kInvalidName},
                      NameCase{"x\n", kInvalidName}, NameCase{std::string("a\0b", 3), kInvalidName},
                      NameCase{"crash-1712345678901", ""}, NameCase{"backup_2", ""}, NameCase{"state.v2", ""},
                      NameCase{"-", ""}, NameCase{"_.9", ""}));

TEST_F(RecoveryTest, SavesPrettyTextWithSortedKeysAndLoadsItBack) {
  // The input has its keys out of order. nlohmann::json keeps object keys sorted, so a and b, and
  // y and z inside, come out alphabetically at both levels.
  const auto data = nlohmann::json::parse(R"({"b": {"z": null, "y": [1, 2.5, "t"]}, "a": true})");
  ASSERT_TRUE(save_emergency_data(provider(), "crash-1", data).has_value());
  EXPECT_EQ(read_file(store() / "crash-1.json"),
            "{\n  \"a\": true,\n  \"b\": {\n    \"y\": [\n      1,\n      2.5,\n      \"t\"\n    ],\n    \"z\": null\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(store() / "crash-1.tmp"));
  const auto loaded = load_emergency_data(provider(), "crash-1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, data);
  EXPECT_EQ(loaded->begin().key(), "a");
  EXPECT_EQ(log_.lines_for(kTarget),
            (std::vector<std::string>{
                "INFO Saving emergency data to file: crash-1",
                "INFO Successfully saved emergency data to " + log::quoted((store() / "crash-1.json").string()),
                "INFO Loading emergency data from file: crash-1", "INFO Successfully loaded emergency data"}));
}

TEST_F(RecoveryTest, ANameWithADotKeepsItAndGainsJson) {
  // The .json is appended, not put in place of the existing extension; replacing it would make a.b
  // and a.c share one file.
  ASSERT_TRUE(save_emergency_data(provider(), "a.b", 7).has_value());
  EXPECT_EQ(read_file(store() / "a.b.json"), "7");
  EXPECT_EQ(*load_emergency_data(provider(), "a.b"), 7);
}

TEST_F(RecoveryTest, ASaveReplacesTheFileOfTheSameName) {
  ASSERT_TRUE(save_emergency_data(provider(), "state", nlohmann::json{{"v", 1}}).has_value());
  ASSERT_TRUE(save_emergency_data(provider(), "state", "second").has_value());
  EXPECT_EQ(read_file(store() / "state.json"), "\"second\"");
}

TEST_F(RecoveryTest, TheSizeLimitAppliesToThePrettyText) {
  // A string of n characters is written as n + 2 bytes.
  const std::string exactly(kRecoveryMaxBytes - 2, 'x');
  ASSERT_TRUE(save_emergency_data(provider(), "big", exactly).has_value());
  EXPECT_EQ(std::filesystem::file_size(store() / "big.json"), kRecoveryMaxBytes);

  // The first store already exists after the accepted save, so the refused one gets a directory of
  // its own whose absence can be checked.
  TempDir other;
  const AppDataDirProvider fresh = [dir = other.path() / "data"]() -> std::expected<std::filesystem::path, std::string> {
    return dir;
  };
  log_.clear();
  const auto saved = save_emergency_data(fresh, "big", exactly + "x");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(to_json(saved.error()).dump(), R"({"type":"DataTooLarge","max_bytes":10485760})");
  // Refused before the directory is touched, and without a log line of its own.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "data"));
  EXPECT_EQ(log_.lines_for(kTarget), std::vector<std::string>{"INFO Saving emergency data to file: big"});
}

TEST_F(RecoveryTest, AnUnsavedNameIsFileNotFound) {
  const auto loaded = load_emergency_data(provider(), "never");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(to_json(loaded.error()).dump(), R"({"type":"FileNotFound"})");
  // A missing file is an expected answer, so it is logged as INFO and not as an error.
  EXPECT_EQ(log_.lines_for(kTarget),
            (std::vector<std::string>{"INFO Loading emergency data from file: never",
                                      "INFO Recovery file not found: " + log::quoted((store() / "never.json").string())}));
}

TEST_F(RecoveryTest, ContentThatIsNotJsonIsAParseError) {
  std::filesystem::create_directories(store());
  write_file(store() / "bad.json", "{not json");
  const auto loaded = load_emergency_data(provider(), "bad");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().type, RecoveryError::Type::ParseError);
  EXPECT_NE(loaded.error().message.find("parse error"), std::string::npos) << loaded.error().message;
  EXPECT_EQ(log_.lines_for(kTarget).back(), "ERROR Failed to parse recovery JSON: " + loaded.error().message);
}

TEST_F(RecoveryTest, ContentNestedTooDeeplyIsAParseError) {
  std::filesystem::create_directories(store());
  // 100000 open brackets would take a recursive parser that deep into the stack; the load must
  // return an error at a depth limit instead of crashing.
  write_file(store() / "deep.json", std::string(100000, '['));
  const auto loaded = load_emergency_data(provider(), "deep");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().type, RecoveryError::Type::ParseError);
  EXPECT_NE(loaded.error().message.find("recursion limit"), std::string::npos);
}

TEST_F(RecoveryTest, ReadFailuresAreIoErrors) {
  std::filesystem::create_directories(store() / "dir.json");
  // In UTF-8 the byte 0xe9 opens a three-byte character, but a quote follows, so the text is
  // invalid before JSON parsing starts.
  write_file(store() / "latin1.json", "\"\xe9\"");
  struct {
    const char* name;
    const char* message;
  } cases[] = {{"dir", "Is a directory"}, {"latin1", "stream did not contain valid UTF-8"}};
  for (const auto& c : cases) {
    const auto loaded = load_emergency_data(provider(), c.name);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error(), RecoveryError::io(c.message));
    EXPECT_EQ(log_.lines_for(kTarget).back(), std::string("ERROR Failed to read recovery file: ") + c.message);
  }
}

TEST_F(RecoveryTest, WriteAndRenameFailuresKeepTheExistingFile) {
  ASSERT_TRUE(save_emergency_data(provider(), "kept", "old").has_value());
  // The directory in place of kept.tmp stops the save at opening the temporary file, so kept.json
  // is not reached.
  std::filesystem::create_directories(store() / "kept.tmp" / "occupied");
  log_.clear();
  auto saved = save_emergency_data(provider(), "kept", "new");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), RecoveryError::io("Is a directory"));
  EXPECT_EQ(log_.lines_for(kTarget).back(), "ERROR Failed to write emergency data file: Is a directory");
  EXPECT_EQ(read_file(store() / "kept.json"), "\"old\"");

  // Now the temporary file can be written and the rename fails instead, since a file cannot
  // replace a directory. The save must remove its own taken.tmp.
  std::filesystem::create_directories(store() / "taken.json" / "occupied");
  log_.clear();
  saved = save_emergency_data(provider(), "taken", "new");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), RecoveryError::io("Is a directory"));
  EXPECT_EQ(log_.lines_for(kTarget).back(), "ERROR Failed to finalize emergency data file: Is a directory");
  EXPECT_FALSE(std::filesystem::exists(store() / "taken.tmp"));
}

TEST_F(RecoveryTest, DirectoryFailuresAreIoErrors) {
  const AppDataDirProvider no_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string{"no home directory found"});
  };
  const auto expected = RecoveryError::io("Failed to get app data directory: no home directory found");
  EXPECT_EQ(save_emergency_data(no_dir, "x", 1).error(), expected);
  EXPECT_EQ(load_emergency_data(no_dir, "x").error(), expected);
  EXPECT_EQ(cleanup_old_recovery_files(no_dir).error(), expected);

  std::filesystem::create_directories(data_dir());
  // Here the data directory is fine and the step below it fails. Cleanup is included because it
  // also creates the store when it is missing.
  write_file(store(), "a file where the store should be");
  const auto blocked = RecoveryError::io("Failed to create recovery directory: Not a directory");
  EXPECT_EQ(save_emergency_data(provider(), "x", 1).error(), blocked);
  EXPECT_EQ(cleanup_old_recovery_files(provider()).error(), blocked);
}

// The strings are compared whole because key order counts: type comes first, though sorted keys
// would put max_bytes or message ahead of it.
TEST(RecoveryErrorJson, EveryTypeHasItsWireShape) {
  EXPECT_EQ(to_json(RecoveryError::file_not_found()).dump(), R"({"type":"FileNotFound"})");
  EXPECT_EQ(to_json(RecoveryError::validation("m")).dump(), R"({"type":"ValidationError","message":"m"})");
  EXPECT_EQ(to_json(RecoveryError::too_large()).dump(), R"({"type":"DataTooLarge","max_bytes":10485760})");
  EXPECT_EQ(to_json(RecoveryError::io("m")).dump(), R"({"type":"IoError","message":"m"})");
  EXPECT_EQ(to_json(RecoveryError::parse("m")).dump(), R"({"type":"ParseError","message":"m"})");
}

// Sets a file's modification time to `days` days before now (negative seconds: before the epoch).
void set_age(const std::filesystem::path& path, double days, bool follow = true) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = now.count() - static_cast<std::int64_t>(days * 86400);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // With follow false the link's own time is set; the default would change the file it points to.
  // A failed ASSERT leaves just this helper, though the test is still marked failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

void set_mtime_seconds(const std::filesystem::path& path, std::int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(RecoveryTest, CleanupOfAnEmptyStoreRemovesNothing) {
  // Nothing has created the store, yet cleanup succeeds: it makes the directory itself and finds
  // no entries.
  const auto removed = cleanup_old_recovery_files(provider());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(log_.lines_for(kTarget), (std::vector<std::string>{"INFO Cleaning up old recovery files",
                                                               "INFO Cleanup complete. Removed 0 old recovery files"}));
}

TEST_F(RecoveryTest, CleanupRemovesOnlyJsonFilesOlderThanSevenDaysAndGoesOnPastBadEntries) {
  std::filesystem::create_directories(store());
  // The ages 6 and 8 stay a day clear of the seven-day limit, so the time the test takes cannot
  // tip them. The other kept entries are 30 days old, so their names alone save them: the
  // extension must be exactly .json, in lower case and at the end.
  struct Entry {
    const char* name;
    double age_days;
    bool removed;
  } entries[] = {
      {"old.json", 8, true},      {"older.json", 400, true}, {"recent.json", 6, false}, {"upper.JSON", 30, false},
      {"notes.txt", 30, false},   {"old.tmp", 30, false},    {"noext", 30, false},      {"old.json.bak", 30, false},
  };
  for (const auto& e : entries) {
    write_file(store() / e.name, "1");
    // Set after writing, since writing would bring the modification time back to now.
    set_age(store() / e.name, e.age_days);
  }
  // An old directory named like a file cannot be removed as a file: warned and skipped.
  std::filesystem::create_directories(store() / "olddir.json");
  set_age(store() / "olddir.json", 30);
  // A modification time before the epoch cannot be converted: warned and skipped.
  write_file(store() / "ancient.json", "1");
  set_mtime_seconds(store() / "ancient.json", -86400);
  // An old link is judged and removed as a link; what it points to stays.
  write_file(temp_ / "outside.json", "1");
  std::filesystem::create_symlink(temp_ / "outside.json", store() / "link.json");
  set_age(store() / "link.json", 30, false);

  const auto removed = cleanup_old_recovery_files(provider());
  ASSERT_TRUE(removed.has_value());
  // These are old.json, older.json and link.json; the directory and the file from before the epoch
  // are skipped, not counted.
  EXPECT_EQ(*removed, 3u);
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(store() / e.name), !e.removed) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(store() / "olddir.json"));
  EXPECT_TRUE(std::filesystem::exists(store() / "ancient.json"));
  EXPECT_FALSE(std::filesystem::is_symlink(store() / "link.json"));
  EXPECT_TRUE(std::filesystem::exists(temp_ / "outside.json"));

  const auto lines = log_.lines_for(kTarget);
  std::vector<std::string> removed_lines, warnings;
  // A directory listing has no fixed order, so the two kinds of lines are gathered apart and
  // sorted before comparing. Just the first and last line have a fixed place.
  for (const auto& line : lines) {
    if (line.starts_with("INFO Removed old recovery file: ")) removed_lines.push_back(line);
    if (line.starts_with("WARN ")) warnings.push_back(line);
  }
  std::sort(removed_lines.begin(), removed_lines.end());
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(removed_lines,
            (std::vector<std::string>{"INFO Removed old recovery file: " + log::quoted((store() / "link.json").string()),
                                      "INFO Removed old recovery file: " + log::quoted((store() / "old.json").string()),
                                      "INFO Removed old recovery file: " + log::quoted((store() / "older.json").string())}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "WARN Failed to convert modification time: modification time is before the Unix epoch",
                          "WARN Failed to remove old recovery file: Is a directory"}));
  EXPECT_EQ(lines.front(), "INFO Cleaning up old recovery files");
  EXPECT_EQ(lines.back(), "INFO Cleanup complete. Removed 3 old recovery files");
}

}  // namespace
}  // namespace mirelvanta

namespace mirelvanta {
namespace {

// The system's listing with a fault injected after its first name, the way readdir reports an entry it
// cannot read (a damaged directory block, a network file system's bad reply) and then goes on.
class ListingWithABadEntry final : public DirectoryListing {
 public:
  explicit ListingWithABadEntry(std::unique_ptr<DirectoryListing> inner) : inner_(std::move(inner)) {}
  // An empty optional ends the listing, an unexpected inside it reports one bad entry, and a
  // string is a name. With three files the calls give name, fault, name, name, end: the inner
  // listing is not asked during the fault, so no name is lost.
  std::optional<std::expected<std::string, std::string>> next() override {
    if (names_ == 1 && !faulted_) {
      faulted_ = true;
      return std::unexpected(std::string{"Input/output error"});
    }
    auto entry = inner_->next();
    // Counts names, not calls. names_ is still 1 right after the fault, so faulted_ is what keeps
    // the fault from being reported again and again.
    if (entry && *entry) ++names_;
    return entry;
  }

 private:
  std::unique_ptr<DirectoryListing> inner_;
  int names_ = 0;
  bool faulted_ = false;
};

TEST_F(RecoveryTest, CleanupWarnsAboutAnUnreadableEntryAndGoesOn) {
  std::filesystem::create_directories(store());
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    write_file(store() / name, "1");
    set_age(store() / name, 8);
  }
  // Wraps the system's opener so that real files are listed and removed around the injected fault;
  // a failure to open is passed on unchanged.
  const OpenDirectoryListing faulty = [](const std::filesystem::path& path)
      -> std::expected<std::unique_ptr<DirectoryListing>, std::string> {
    auto inner = system_directory_listing()(path);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<ListingWithABadEntry>(std::move(*inner));
  };
  const auto removed = cleanup_old_recovery_files(provider(), faulty);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u) << "the entries after the bad one are swept too";
  EXPECT_TRUE(std::filesystem::is_empty(store()));
  const auto lines = log_.lines_for(kTarget);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN Failed to read directory entry: Input/output error"), 1);
  EXPECT_EQ(lines.back(), "INFO Cleanup complete. Removed 3 old recovery files");
}

TEST_F(RecoveryTest, TheSystemListingNamesEveryEntryOnceWithoutDots) {
  std::filesystem::create_directories(store() / "sub");
  write_file(store() / "x.json", "1");
  auto listing = system_directory_listing()(store());
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> names;
  // The loop runs until the optional is empty; *entry is the expected and **entry the name. The
  // subdirectory is listed like a file, so choosing by name or kind is left to the caller.
  while (auto entry = (*listing)->next()) {
    ASSERT_TRUE(*entry) << entry->error();
    names.push_back(**entry);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "x.json"}));
  EXPECT_EQ(system_directory_listing()(store() / "absent").error(), "No such file or directory");
}

}  // namespace
}  // namespace mirelvanta
