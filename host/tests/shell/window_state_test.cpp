/*
 * Tests how a window's geometry is saved, loaded and fitted to the monitors. Loading has three
 * outcomes that the tests keep apart: an error for a damaged file, success with an empty optional
 * when nothing is saved for the name, and success with a state, hence the double dereference. The
 * file tests work in a directory of their own, while the fitting test is arithmetic on given
 * rectangles.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace mirelvanta::shell {
namespace {

namespace fs = std::filesystem;

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("window-state-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by a run that ended before TearDown could otherwise make the nothing-saved
    // test find a file.
    fs::remove_all(dir_);
    // The data directory is not created here, so the first save has to create the missing parents
    // itself.
    file_ = dir_ / "data" / std::string(kWindowStateFileName);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  std::string read() {
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(WindowStateTest, SavesAndRestoresEveryKind) {
  WindowState state{1200, 820, 40, 30, true, true, false, false};
  ASSERT_TRUE(save_window_state(file_, "main", state));
  auto loaded = load_window_state(file_, "main");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, state);
  EXPECT_EQ(read(),
            "{\n  \"main\": {\n    \"width\": 1200,\n    \"height\": 820,\n    \"x\": 40,\n    \"y\": 30,\n"
            "    \"maximized\": true,\n    \"visible\": true,\n    \"decorations\": false,\n"
            "    \"fullscreen\": false\n  }\n}\n");
  EXPECT_FALSE(fs::exists(file_.parent_path() / ".window-state.tmp"));
}

TEST_F(WindowStateTest, NothingSavedIsNoState) {
  auto loaded = load_window_state(file_, "main");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  write(R"({"other": {"width": 5, "height": 5}})");
  loaded = load_window_state(file_, "main");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(WindowStateTest, KeepsOtherWindowsEntries) {
  write(R"({"other": {"width": 640, "height": 480}})");
  // Without a position the keys are left out of the file, not written as null.
  ASSERT_TRUE(save_window_state(file_, "main", {1000, 700, std::nullopt, std::nullopt, false, true, false, false}));
  auto all = nlohmann::json::parse(read());
  EXPECT_EQ(all["other"]["width"], 640);
  EXPECT_EQ(all["main"]["height"], 700);
  EXPECT_FALSE(all["main"].contains("x"));
}

TEST_F(WindowStateTest, DamagedFilesAreReportedAndReplaced) {
  // Damage at each level: no JSON, a root that is no object, an entry that is no object, a
  // negative width, a missing width.
  const char* damaged[] = {"{not json", "[1,2]", R"({"main": 3})", R"({"main": {"width": -1, "height": 700}})",
                           R"({"main": {"height": 700}})"};
  for (const char* text : damaged) {
    write(text);
    EXPECT_FALSE(load_window_state(file_, "main")) << text;
  }
  // The file still holds the last damaged text, and saving has to replace it instead of failing on
  // it.
  ASSERT_TRUE(save_window_state(file_, "main", {1100, 750, 0, 0, false, true, false, true}));
  auto loaded = load_window_state(file_, "main");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->fullscreen);
}

TEST_F(WindowStateTest, PartialPositionIsDropped) {
  write(R"({"main": {"width": 1100, "height": 750, "x": 10}})");
  auto loaded = load_window_state(file_, "main");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->x);
  EXPECT_FALSE((*loaded)->y);
  EXPECT_TRUE((*loaded)->visible);
}

TEST(FitWindowStateTest, ClampsSizeAndKeepsReachablePositions) {
  std::vector<Rect> monitors{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  // 800 by 600 is below the minimum of 1000 by 700, so both sides are raised while the position
  // stays.
  auto small = fit_window_state({800, 600, 10, 10, false, true, false, false}, 1000, 700, monitors);
  EXPECT_EQ(small.width, 1000);
  EXPECT_EQ(small.height, 700);
  EXPECT_EQ(small.x, 10);

  // 1500 is past the first monitor, which ends at 1280, but within the second, which reaches to
  // 3200.
  auto second = fit_window_state({1000, 700, 1500, 100, false, true, false, false}, 1000, 700, monitors);
  EXPECT_EQ(second.x, 1500);

  auto gone = fit_window_state({1000, 700, 5000, 100, false, true, false, false}, 1000, 700, monitors);
  EXPECT_FALSE(gone.x);
  EXPECT_FALSE(gone.y);
  // From -500 a height of 700 still shows 200 rows on the monitor, yet the position is dropped
  // because the top of the window is out of reach.
  auto above = fit_window_state({1000, 700, 100, -500, false, true, false, false}, 1000, 700, monitors);
  EXPECT_FALSE(above.x);
  // A little off the left edge is still reachable by its title area.
  auto edge = fit_window_state({1000, 700, -900, 20, false, true, false, false}, 1000, 700, monitors);
  // -900 plus the width of 1000 leaves 100 columns on the first monitor.
  EXPECT_EQ(edge.x, -900);
}

}  // namespace
}  // namespace mirelvanta::shell
