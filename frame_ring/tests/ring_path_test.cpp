#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "frame_ring/ring_path.hpp"
#include "support/case_name.hpp"
#include "support/ring_files.hpp"

namespace mirelvanta {
namespace {

using ring_testing::PrintTo;

#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

// Every variable that takes part, set or removed per case; the temporary directory is pinned too.
struct Environment {
  const char* name;
  std::optional<std::string> ring;
  std::optional<std::string> local_app_data;
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR, which only POSIX builds consult
  const char* expected;                    // "<temp>" stands for the pinned temporary directory
};

class RingPathTest : public ::testing::TestWithParam<Environment> {};

TEST_P(RingPathTest, ResolvesInOrderRingVariableLocalAppDataRuntimeDirTemp) {
  const auto& param = GetParam();
  ring_testing::TempDir temp;
  const ring_testing::ScopedEnv ring("MIRELVANTA_VCAM_RING", param.ring);
  const ring_testing::ScopedEnv local("LOCALAPPDATA", param.local_app_data);
  const ring_testing::ScopedEnv runtime("XDG_RUNTIME_DIR", param.runtime_dir);
  const ring_testing::ScopedEnv pinned(kTempVariable, temp.path().string());

  std::string expected = param.expected;
  if (expected.starts_with("<temp>")) {
    expected = (temp.path() / std::filesystem::path(expected.substr(7))).string();
  }
  EXPECT_EQ(resolve_ring_path(), std::filesystem::path(expected));
}

#ifdef _WIN32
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
#else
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
