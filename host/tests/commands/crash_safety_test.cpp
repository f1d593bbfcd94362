// A process killed between writing the temporary file and renaming it leaves the old file intact,
// and the next save succeeds.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include "commands/preferences.hpp"
#include "commands/recovery.hpp"
#include "storage/host_files.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta {
namespace {

using test::read_file;
using test::TempDir;

int g_ready_fd = -1;

// In the child: tell the parent that the temporary file is written, then wait to be killed.
void announce_and_wait(const std::filesystem::path&) {
  const char byte = 'w';
  (void)!::write(g_ready_fd, &byte, 1);
  for (;;) ::pause();
}

struct StoreCase {
  const char* name;
  const char* file_name;  // in the data directory
  const char* temp_name;
  std::function<bool(const AppDataDirProvider&, int version)> save;
};

class CrashSafetyTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(CrashSafetyTest, AKillBeforeTheRenameKeepsTheOldFile) {
  const auto& c = GetParam();
  TempDir temp;
  const AppDataDirProvider data_dir = [dir = temp.path()]() -> std::expected<std::filesystem::path, std::string> {
    return dir;
  };
  log::set_stdout_output(false);
  ASSERT_TRUE(c.save(data_dir, 1));
  const auto target = temp.path() / c.file_name;
  const std::string old_bytes = read_file(target);
  ASSERT_FALSE(old_bytes.empty());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    g_ready_fd = ready[1];
    storage::set_before_rename_hook_for_testing(&announce_and_wait);
    c.save(data_dir, 2);
    ::_exit(3);  // not reached: the hook never returns
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The new text reached the temporary file only; the target is untouched.
  EXPECT_EQ(read_file(target), old_bytes);
  EXPECT_TRUE(std::filesystem::exists(temp.path() / c.temp_name));
  EXPECT_NE(read_file(temp.path() / c.temp_name), old_bytes);

  ASSERT_TRUE(c.save(data_dir, 3));
  EXPECT_NE(read_file(target), old_bytes);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / c.temp_name));
  log::set_stdout_output(true);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CrashSafetyTest,
    ::testing::Values(
        StoreCase{"preferences", "preferences.json", "preferences.tmp",
                  [](const AppDataDirProvider& dir, int version) {
                    const char* themes[] = {"light", "dark", "system", "light"};
                    // Appended, not `"v" + std::to_string(...)`: GCC 12 at -O3 reports a false -Wrestrict
                    // inside libstdc++'s insert for a literal plus a temporary string (GCC bug 105329).
                    std::string language = "v";
                    language += std::to_string(version);
                    return save_preferences(dir, AppPreferences{themes[version], language}).has_value();
                  }},
        StoreCase{"recovery", "recovery/crash-1.json", "recovery/crash-1.tmp",
                  [](const AppDataDirProvider& dir, int version) {
                    return save_emergency_data(dir, "crash-1", nlohmann::json{{"version", version}}).has_value();
                  }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirelvanta
