/*
 * Checks where the application keeps its data and its logs. Outside Windows, a table of XdgCase
 * values runs through one parameterized test that hands the environment in as a value, so the
 * rules are tried without touching the process. The AppDirs tests then call the functions that
 * look at the real system: the Windows one compares folder names, the other sets and clears
 * environment variables step by step, and each step builds on what the one before it left.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "paths/app_dirs.hpp"

namespace mirelvanta::paths {
namespace {

#ifndef _WIN32
// The XDG rules hold on Linux, where these paths are absolute.
struct XdgCase {
  const char* name;
  // The three values are, in order, the data base, the state base and the home directory. nullopt
  // stands for an unset variable, which is a different case from one set to an empty string.
  XdgEnvironment env;
  const char* data;  // empty: no directory
  const char* logs;
};

class XdgTest : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgTest, FollowsTheBaseDirectoryRules) {
  const auto& c = GetParam();
  const auto data = xdg_app_data_dir(c.env);
  const auto logs = xdg_app_log_dir(c.env);
  // An empty expectation means that both lookups must fail. Returning here matters, because the
  // checks below dereference results that would hold an error.
  if (std::string_view{c.data}.empty()) {
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error(), "no home directory found");
    ASSERT_FALSE(logs.has_value());
    return;
  }
  ASSERT_TRUE(data.has_value()) << data.error();
  ASSERT_TRUE(logs.has_value()) << logs.error();
  EXPECT_EQ(data->generic_string(), c.data);
  EXPECT_EQ(logs->generic_string(), c.logs);
}

// A base that is empty or not absolute counts as unset: with "data" and "./state" the paths come
// from /home/ada instead. A relative home has nothing left to fall back on, so it fails like a
// missing one, while two absolute bases need no home at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgTest,
    ::testing::Values(
        XdgCase{"home_only", {std::nullopt, std::nullopt, "/home/ada"},
                "/home/ada/.local/share/com.mirelvanta.desktop", "/home/ada/.local/state/com.mirelvanta.desktop/logs"},
        XdgCase{"xdg_set", {"/data", "/state", "/home/ada"}, "/data/com.mirelvanta.desktop",
                "/state/com.mirelvanta.desktop/logs"},
        XdgCase{"relative_xdg_ignored", {"data", "./state", "/home/ada"},
                "/home/ada/.local/share/com.mirelvanta.desktop", "/home/ada/.local/state/com.mirelvanta.desktop/logs"},
        XdgCase{"empty_xdg_ignored", {"", "", "/home/ada"}, "/home/ada/.local/share/com.mirelvanta.desktop",
                "/home/ada/.local/state/com.mirelvanta.desktop/logs"},
        XdgCase{"xdg_without_home", {"/data", "/state", std::nullopt}, "/data/com.mirelvanta.desktop",
                "/state/com.mirelvanta.desktop/logs"},
        XdgCase{"no_home", {std::nullopt, std::nullopt, std::nullopt}, "", ""},
        XdgCase{"relative_home", {std::nullopt, std::nullopt, "home"}, "", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
#endif

#ifdef _WIN32
TEST(AppDirs, UseTheRoamingAndLocalApplicationDataFolders) {
  const auto data = app_data_dir();
  const auto logs = app_log_dir();
  ASSERT_TRUE(data.has_value()) << data.error();
  ASSERT_TRUE(logs.has_value()) << logs.error();
  // Only the last components are compared, because the path above Roaming and Local depends on the
  // account.
  EXPECT_EQ(data->filename(), "com.mirelvanta.desktop");
  EXPECT_EQ(data->parent_path().filename(), "Roaming");
  EXPECT_EQ(logs->filename(), "logs");
  EXPECT_EQ(logs->parent_path().filename(), "com.mirelvanta.desktop");
  EXPECT_EQ(logs->parent_path().parent_path().filename(), "Local");
}
#else
TEST(AppDirs, ReadTheProcessEnvironment) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  ::setenv("XDG_STATE_HOME", "/tmp/xdg-state", 1);
  EXPECT_EQ(app_data_dir()->string(), "/tmp/xdg-data/com.mirelvanta.desktop");
  EXPECT_EQ(app_log_dir()->string(), "/tmp/xdg-state/com.mirelvanta.desktop/logs");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/tmp/somebody", 1);
  // HOME decides only after the XDG variables are cleared; with them still set, /tmp/xdg-data
  // would win.
  EXPECT_EQ(app_data_dir()->string(), "/tmp/somebody/.local/share/com.mirelvanta.desktop");
  // Without HOME the account's home directory serves.
  ::unsetenv("HOME");
  const auto data = app_data_dir();
  ASSERT_TRUE(data.has_value()) << data.error();
  // The account's home differs between machines, so the test asks for an absolute path with the
  // right last component.
  EXPECT_TRUE(data->is_absolute());
  EXPECT_EQ(data->filename(), "com.mirelvanta.desktop");
}
#endif

}  // namespace
}  // namespace mirelvanta::paths
