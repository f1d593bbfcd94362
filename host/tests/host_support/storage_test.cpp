/*
 * Checks how text files are written to and read from disk, and how deeply JSON may nest. A write
 * goes through a sibling path ending in `.tmp` and leaves only the target behind, while a read
 * hands back the bytes unchanged or an error text. The depth limit is tested both on text being
 * parsed and on a value already built in memory.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "common/windows_text.hpp"
#endif

#include "storage/host_files.hpp"
#include "storage/json_text.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta::storage {
namespace {

using test::read_file;
using test::TempDir;

// Only the last extension is replaced, so `a.b.json` keeps its inner dot; a name without an
// extension gains one.
TEST(HostFiles, TheTemporaryFileIsTheTargetWithTheExtensionTmp) {
  EXPECT_EQ(temp_path_for("/d/preferences.json"), std::filesystem::path("/d/preferences.tmp"));
  EXPECT_EQ(temp_path_for("/d/crash-1.json"), std::filesystem::path("/d/crash-1.tmp"));
  EXPECT_EQ(temp_path_for("/d/a.b.json"), std::filesystem::path("/d/a.b.tmp"));
  EXPECT_EQ(temp_path_for("/d/noext"), std::filesystem::path("/d/noext.tmp"));
}

TEST(HostFiles, AnAtomicWriteReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir temp;
  const auto target = temp / "state.json";
  ASSERT_TRUE(write_atomically(target, "first").has_value());
  ASSERT_TRUE(write_atomically(target, "2").has_value());
  EXPECT_EQ(read_file(target), "2");
  EXPECT_FALSE(std::filesystem::exists(temp / "state.tmp"));
  // The leftover is longer than the new text on purpose: if its old content survived the next
  // save, its tail would follow the "3" in the target.
  test::write_file(temp / "state.tmp", "a leftover from a killed save, longer than the new text");
  ASSERT_TRUE(write_atomically(target, "3").has_value());
  EXPECT_EQ(read_file(target), "3");
}

TEST(HostFiles, ReadTextFileInsistsOnUtf8) {
  TempDir temp;
  // The accepted multi-byte text has sequences of two, three and four bytes. Refused are a byte
  // UTF-8 never uses, an overlong slash, the surrogate U+D800, a sequence cut short and U+110000,
  // one past the last code point. NUL is valid text and needs the explicit length, since a plain
  // literal would end at it.
  struct {
    std::string bytes;
    bool ok;
  } cases[] = {{"plain", true},           {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true}, {"\xff", false},
               {"\xc0\xaf", false},       {"\xed\xa0\x80", false},                        {"\xe4\xb8", false},
               {"\xf4\x90\x80\x80", false}, {std::string("\0", 1), true}};
  for (const auto& c : cases) {
    test::write_file(temp / "f", c.bytes);
    const auto text = read_text_file(temp / "f");
    EXPECT_EQ(text.has_value(), c.ok) << testing::PrintToString(c.bytes);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    } else {
      EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
    }
  }
  // The system's own text for a missing file.
#ifdef _WIN32
  EXPECT_EQ(read_text_file(temp / "missing").error(), windows::system_message(ERROR_FILE_NOT_FOUND));
#else
  EXPECT_EQ(read_text_file(temp / "missing").error(), "No such file or directory");
#endif
}

TEST(JsonText, NestingIsLimitedTo128Levels) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(128)).has_value());
  const auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded: more than 128 nested arrays or objects");
  EXPECT_FALSE(exceeds_json_depth(*parse_json(nested(128))));
  // The empty array is level 1 and each pass wraps one object around it, so 128 passes give 1 +
  // 128. A bare number has no level at all.
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 128; ++i) value = nlohmann::json{{"k", std::move(value)}};
  EXPECT_TRUE(exceeds_json_depth(value));  // 129 levels
  EXPECT_FALSE(exceeds_json_depth(nlohmann::json(5)));
}

}  // namespace
}  // namespace mirelvanta::storage
