/*
 * Checks which file the ring path resolves to under different environment variables. A table per
 * platform feeds one parameterized test, which sets or removes the variables, resolves the path
 * and compares it with the expected one. On Windows, further tests set variables through the wide
 * API and check that non-ASCII names survive, in one case by sending a frame from writer to reader
 * through such a path. The variables are process-wide state, so they are held by scoped objects
 * that must stay alive until the path has been resolved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "frame_ring/ring_log.hpp"
#include "frame_ring/ring_path.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "support/case_name.hpp"
#include "support/ring_files.hpp"

namespace mirelvanta {
namespace {

using ring_testing::PrintTo;

#ifdef _WIN32
// Windows looks at TMP before TEMP when it picks the temporary directory, so setting this one is
// enough.
constexpr const char* kTempVariable = "TMP";
#else
// The standard library's temp_directory_path looks at TMPDIR first on POSIX.
constexpr const char* kTempVariable = "TMPDIR";
#endif

// Every variable that takes part, set or removed per case; the temporary directory is pinned too.
struct Environment {
  const char* name;
  // Here and below, nullopt means the variable is absent, while "" is a value of its own; the
  // tables cover both and expect the same fallback.
  std::optional<std::string> ring;
  std::optional<std::string> local_app_data;
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR, which only POSIX builds consult
  const char* expected;                    // "<temp>" stands for the pinned temporary directory
};

class RingPathTest : public ::testing::TestWithParam<Environment> {};

TEST_P(RingPathTest, ResolvesInOrderRingVariableLocalAppDataRuntimeDirTemp) {
  const auto& param = GetParam();
  // Declared before the variables, hence destroyed after them: the directory outlives the variable
  // that names it.
  ring_testing::TempDir temp;
  const ring_testing::ScopedEnv ring("MIRELVANTA_VCAM_RING", param.ring);
  const ring_testing::ScopedEnv local("LOCALAPPDATA", param.local_app_data);
  const ring_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", param.runtime_dir);
  const ring_testing::ScopedEnv pinned(kTempVariable, temp.path().string());

  std::string expected = param.expected;
  // Seven characters are the placeholder and its slash, so "<temp>/Mirelvanta/vcam-ring.bin"
  // leaves "Mirelvanta/vcam-ring.bin". With the slash kept, the right side would be rooted and
  // operator/ would drop the temporary directory.
  if (expected.starts_with("<temp>")) {
    expected = (temp.path() / std::filesystem::path(expected.substr(7))).string();
  }
  EXPECT_EQ(resolve_ring_path(), std::filesystem::path(expected));
}

#ifdef _WIN32
// The ring variable is taken as the whole path, spaces included, while the other locations get
// Mirelvanta and the file name appended.
INSTANTIATE_TEST_SUITE_P(
    Windows, RingPathTest,
    ::testing::Values(
        Environment{"ring_variable_wins", "D:\\rings\\mine.bin", "C:\\Users\\u\\AppData\\Local", std::nullopt,
                    "D:\\rings\\mine.bin"},
        Environment{"ring_variable_unchanged", " relative ring ", std::nullopt, std::nullopt, " relative ring "},
        Environment{"local_app_data", std::nullopt, "C:\\Users\\u\\AppData\\Local", std::nullopt,
                    "C:\\Users\\u\\AppData\\Local\\Mirelvanta\\vcam-ring.bin"},
        Environment{"runtime_dir_is_no_windows_convention", std::nullopt, std::nullopt, "C:\\run",
                    "<temp>/Mirelvanta/vcam-ring.bin"},
        Environment{"empty_ring_variable_is_unset", "", "C:\\Users\\u\\AppData\\Local", std::nullopt,
                    "C:\\Users\\u\\AppData\\Local\\Mirelvanta\\vcam-ring.bin"},
        Environment{"empty_local_app_data_is_unset", std::nullopt, "", std::nullopt,
                    "<temp>/Mirelvanta/vcam-ring.bin"},
        Environment{"temp", std::nullopt, std::nullopt, std::nullopt, "<temp>/Mirelvanta/vcam-ring.bin"}),
    ring_testing::CaseName{});

// Sets a variable through the wide API for the scope's lifetime, as Windows hands it to a process whose
// user or folder name is outside the ANSI code page.
class ScopedWideEnv {
 public:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  ScopedWideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name_, value.c_str());
  }
  ~ScopedWideEnv() { SetEnvironmentVariableW(name_, nullptr); }
  // A copy would remove the variable when it ended, while the original was still in scope.
  ScopedWideEnv(const ScopedWideEnv&) = delete;
  ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

 private:
  const wchar_t* name_;
};

// The log callback receives a line and no context, so its target has to be a global. While it is
// null, lines are dropped.
std::vector<std::string>* g_ring_log = nullptr;
void capture_ring_log(std::string_view line) {
  if (g_ring_log != nullptr) g_ring_log->emplace_back(line);
}

// A Cyrillic user name: the host and the frame server must both reach the same file through it.
TEST(RingPathWide, NonAsciiLocalAppDataReachesTheSameFileForWriterAndReader) {
  ring_testing::TempDir temp;
  const std::wstring local = (temp.path() / L"Пользователь" / L"AppData" / L"Local").wstring();
  // This variable would win over LOCALAPPDATA, so it has to be absent here.
  const ring_testing::ScopedEnv ring("MIRELVANTA_VCAM_RING", std::nullopt);
  const ScopedWideEnv local_app_data(L"LOCALAPPDATA", local);

  const auto path = resolve_ring_path();
  // Compared as wide strings, since a conversion to the ANSI code page could lose the Cyrillic
  // letters.
  EXPECT_EQ(path.wstring(), local + L"\\Mirelvanta\\vcam-ring.bin");

  std::vector<std::string> log;
  g_ring_log = &log;
  set_ring_info_log(capture_ring_log);
  RingWriter writer{path};
  ASSERT_TRUE(writer.start(kCameraFormat).has_value());
  // Capture ends before the publish and stop below, so the single expected line belongs to
  // construction and start.
  set_ring_info_log(nullptr);
  g_ring_log = nullptr;
  // For a missing path the call returns a value with all bits set, the directory bit among them,
  // so this fails for an absent file as well as for a directory.
  EXPECT_EQ(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\xd0\x9f\xd0\xbe\xd0\xbb"), std::string::npos) << log[0];  // "Пол" in UTF-8

  // A nonzero fill, because the destination below starts as zeros and would otherwise match
  // without a copy.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kCameraFormat.frame_bytes(), std::uint8_t{0x5a});
  ASSERT_TRUE(writer.publish(RingFrame{bytes, 1, kCameraFormat}).has_value());
  // Resolved afresh instead of reusing path, so that the reader's own lookup is tested too.
  RingReader reader{resolve_ring_path()};
  std::vector<std::uint8_t> frame(kCameraFormat.frame_bytes());
  ASSERT_TRUE(reader.read_latest(frame, kCameraFormat.width, kCameraFormat.height).has_value());
  EXPECT_EQ(frame, *bytes);
  reader.release();
  writer.stop();
}

TEST(RingPathWide, NonAsciiRingVariableIsTakenUnchanged) {
  const std::wstring chosen = L"D:\\Камера\\кольцо.bin";
  const ScopedWideEnv ring(L"MIRELVANTA_VCAM_RING", chosen);
  EXPECT_EQ(resolve_ring_path().wstring(), chosen);
}
#else
// Here XDG_RUNTIME_DIR takes part, after LOCALAPPDATA and before the temporary directory. An empty
// value falls through to the next source: with all three empty, the result lies under the
// temporary directory.
INSTANTIATE_TEST_SUITE_P(
    Posix, RingPathTest,
    ::testing::Values(
        Environment{"ring_variable_wins", "/srv/rings/mine.bin", "/home/u/local", "/run/user/1000",
                    "/srv/rings/mine.bin"},
        Environment{"ring_variable_unchanged", " relative ring ", std::nullopt, std::nullopt, " relative ring "},
        Environment{"local_app_data_before_runtime_dir", std::nullopt, "/home/u/local", "/run/user/1000",
                    "/home/u/local/Mirelvanta/vcam-ring.bin"},
        Environment{"runtime_dir", std::nullopt, std::nullopt, "/run/user/1000",
                    "/run/user/1000/Mirelvanta/vcam-ring.bin"},
        Environment{"empty_runtime_dir_is_ignored", std::nullopt, std::nullopt, "",
                    "<temp>/Mirelvanta/vcam-ring.bin"},
        Environment{"empty_ring_variable_is_unset", "", std::nullopt, "/run/user/1000",
                    "/run/user/1000/Mirelvanta/vcam-ring.bin"},
        Environment{"empty_local_app_data_is_unset", std::nullopt, "", "/run/user/1000",
                    "/run/user/1000/Mirelvanta/vcam-ring.bin"},
        Environment{"all_empty_means_temp", "", "", "", "<temp>/Mirelvanta/vcam-ring.bin"},
        Environment{"temp", std::nullopt, std::nullopt, std::nullopt, "<temp>/Mirelvanta/vcam-ring.bin"}),
    ring_testing::CaseName{});
#endif

}  // namespace
}  // namespace mirelvanta
