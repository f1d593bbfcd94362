/*
 * Checks whether web view layers are painted on the CPU, a choice that depends on a render node in
 * a given directory and on an environment variable the user may have set. The answer shows both in
 * the return value and in `WEBKIT_SKIA_ENABLE_CPU_RENDERING`. That variable belongs to the whole
 * process, so the fixture saves and clears it before each test and restores it afterwards.
 */
#include "shell/gtk/gtk_rendering.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mirelvanta::shell::gtk {
namespace {

namespace fs = std::filesystem;

class LayerPaintingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("gtk-rendering-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Copied into a string, since the pointer from `getenv` may not survive later changes to the
    // environment.
    if (const char* value = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) saved_ = value;
    ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (saved_) {
      ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", saved_->c_str(), 1);
    } else {
      ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    }
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name).put('\n'); }
  static std::optional<std::string> cpu_rendering() {
    const char* value = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(LayerPaintingTest, FindsARenderNodeOnlyWhereThereIsOne) {
  struct Case {
    std::vector<std::string> entries;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{"card0"}, false},
      {{"by-path", "card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  for (const auto& c : cases) {
    // Emptied for each case, or `renderD128` from one case would still be there in the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& entry : c.entries) touch(entry);
    EXPECT_EQ(has_render_node(dir_), c.expected) << c.entries.size() << " entries";
  }
  EXPECT_FALSE(has_render_node(dir_ / "missing"));
}

TEST_F(LayerPaintingTest, PaintsOnTheCpuWithoutAGpuAndKeepsTheUsersChoice) {
  EXPECT_TRUE(choose_layer_painting(dir_ / "missing"));
  EXPECT_EQ(cpu_rendering(), "1");

  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  touch("renderD128");
  EXPECT_FALSE(choose_layer_painting(dir_));
  EXPECT_EQ(cpu_rendering(), std::nullopt);

  // Set by the user: kept either way.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  // The result follows the variable, not the hardware: "0" gives false without a GPU, and "1"
  // gives true with a render node present.
  EXPECT_FALSE(choose_layer_painting(dir_ / "missing"));
  EXPECT_EQ(cpu_rendering(), "0");
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  EXPECT_TRUE(choose_layer_painting(dir_));
  EXPECT_EQ(cpu_rendering(), "1");
}

}  // namespace
}  // namespace mirelvanta::shell::gtk
