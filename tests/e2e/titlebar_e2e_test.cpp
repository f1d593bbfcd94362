// The UI's own Linux title bar in the real window: xdotool presses on the bar, its buttons and the
// window's border move, resize and close the frameless window. The test screen has no window
// manager, so GTK moves and resizes the window itself; maximize and minimize need a window manager
// and are covered by the UI's unit and browser tests.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Where the UI drew its bar and buttons, in the web view's coordinates, once the menu (a GTK menu
// bar above the web view) is in place and `ready` (a script expression) holds.
std::string title_bar_script(const std::string& ready = "true") {
  return R"JS(
(async () => {
  await e2e.loaded;
  const bar = () => document.querySelector('header[data-platform]');
  const ready = () => )JS" + ready + R"JS(;
  for (let i = 0; i < 400 && !(bar() && window.innerHeight < window.outerHeight && ready()); i++) await e2e.sleep(50);
  const rect = (element) => {
    const r = element.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  e2e.report('title-bar', {
    platform: bar().dataset.platform,
    bar: rect(bar()),
    // Sidebar, settings, then the window buttons (their names are fixed English).
    names: [...document.querySelectorAll('header button')].map((button) => button.getAttribute('aria-label')),
    buttons: [...document.querySelectorAll('header button')].map(rect),
    view: { width: window.innerWidth, height: window.innerHeight },
    edges: document.querySelectorAll('[data-edge]').length,
    theme: document.documentElement.className,
  });
})();
)JS";
}

struct Point {
  int x;
  int y;
};

// The web view fills the window below the menu bar, whose height the first report gives.
int menu_bar_height(const Geometry& window, const Json& report) {
  return window.height - report["view"]["height"].get<int>();
}

Point centre(const Point& origin, const Json& rect) {
  return {origin.x + static_cast<int>(rect["x"].get<double>() + rect["width"].get<double>() / 2),
          origin.y + static_cast<int>(rect["y"].get<double>() + rect["height"].get<double>() / 2)};
}

std::string at(const Point& p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

// Presses the primary button at `from`, goes past the drag threshold, then moves the pointer to
// `to` until the window shows `expected`; releases the button in every case.
bool press_and_drag(const std::string& window, Point from, Point to, const Geometry& expected) {
  // Pauses let a loaded machine deliver the press to the page (which starts the move or resize from
  // it) before the pointer moves, and end one grab before the next press.
  run_command("xdotool mousemove " + at(from) + " mousedown 1 sleep 0.3");
  run_command("xdotool mousemove " + at({from.x + (to.x > from.x ? 12 : -12), from.y + (to.y > from.y ? 12 : 0)}));
  bool reached = eventually([&] {
    // A small step and back: the window follows only pointer motion.
    run_command("xdotool mousemove " + at({to.x + 1, to.y}) + " sleep 0.05 mousemove " + at(to) + " sleep 0.1");
    auto g = geometry(window);
    return g.x == expected.x && g.y == expected.y && g.width == expected.width && g.height == expected.height;
  });
  run_command("xdotool mouseup 1 sleep 0.5");
  return reached;
}

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
         std::to_string(g.y);
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path output(const std::string& name) {
  fs::path shot = fs::path(MIRELVANTA_E2E_OUTPUT) / name;
  fs::create_directories(shot.parent_path());
  return shot;
}

// The pixel's red, green and blue as "r,g,b" from a screenshot.
std::string pixel(const fs::path& shot, Point p) {
  auto text = run_command("convert " + shot.string() + " -crop 1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y) +
                          " +repage -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' info:")
                  .text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A screenshot once the web view has drawn the UI (many colours below the menu bar).
bool screenshot_of_ui(const fs::path& shot, const Geometry& g, int menu_bar) {
  return eventually([&] {
    if (run_command("import -window root " + shot.string()).status != 0) return false;
    auto area = std::to_string(g.width) + "x" + std::to_string(g.height - menu_bar) + "+" + std::to_string(g.x) + "+" +
                std::to_string(g.y + menu_bar);
    auto colours = run_command("convert " + shot.string() + " -crop " + area + " +repage -format %k info:").text;
    return !colours.empty() && std::stoi(colours) > 20;
  });
}

int brightest_channel(const std::string& rgb) {
  int brightest = -1;
  std::istringstream in(rgb);
  for (std::string channel; std::getline(in, channel, ',');) brightest = std::max(brightest, std::stoi(channel));
  return brightest;
}

TEST(TitleBarEndToEnd, TheLinuxTitleBarMovesResizesAndClosesTheWindow) {
  TestHome home;
  AppProcess app(home, title_bar_script());
  auto bar = app.report("title-bar", 60s);
  ASSERT_TRUE(bar) << app.output();
  SCOPED_TRACE(bar->dump());
  EXPECT_EQ((*bar)["platform"], "linux");
  EXPECT_EQ((*bar)["edges"], 8);
  auto window = app.window_id();
  ASSERT_TRUE(window);
  auto start = geometry(*window);
  ASSERT_EQ(describe(start), "1000x700+140+50");
  const int menu_bar = menu_bar_height(start, *bar);
  EXPECT_GT(menu_bar, 0);
  Point origin{start.x, start.y + menu_bar};

  // GNOME's order at the end of the bar: minimize, maximize, close, each right of the one before.
  const auto& buttons = (*bar)["buttons"];
  ASSERT_EQ(buttons.size(), 5u);
  EXPECT_EQ((*bar)["names"][2], "Minimize window");
  EXPECT_EQ((*bar)["names"][3], "Maximize window");
  EXPECT_EQ((*bar)["names"][4], "Close window");
  for (std::size_t i = 1; i < buttons.size(); ++i) {
    EXPECT_GT(buttons[i]["x"].get<double>(), buttons[i - 1]["x"].get<double>()) << i;
  }
  EXPECT_EQ(buttons[4]["width"], 24);
  EXPECT_EQ(buttons[4]["height"], 24);
  fs::path shot = output("titlebar-light.png");
  EXPECT_TRUE(screenshot_of_ui(shot, start, menu_bar)) << "see " << shot;

  // Resizing from the bottom-right corner by (80, 40), then from the left edge by 50 to the left
  // (the screen is 1280 x 800: the pointer cannot go past it).
  auto g = start;
  Geometry grown{g.x, g.y, g.width + 80, g.height + 40};
  Point corner{g.x + g.width - 3, g.y + g.height - 3};
  EXPECT_TRUE(press_and_drag(*window, corner, {corner.x + 80, corner.y + 40}, grown)) << describe(geometry(*window));
  g = geometry(*window);
  Geometry widened{g.x - 50, g.y, g.width + 50, g.height};
  Point left{g.x + 1, g.y + g.height / 2};
  EXPECT_TRUE(press_and_drag(*window, left, {left.x - 50, left.y}, widened)) << describe(geometry(*window));

  // Moving: a press on the bar away from its buttons, dragged by (60, 30).
  g = geometry(*window);
  origin = {g.x, g.y + menu_bar};
  Point grip{origin.x + 300, origin.y + static_cast<int>((*bar)["bar"]["height"].get<double>() / 2)};
  Geometry moved{g.x + 60, g.y + 30, g.width, g.height};
  EXPECT_TRUE(press_and_drag(*window, grip, {grip.x + 60, grip.y + 30}, moved)) << describe(geometry(*window));

  // A plain click on the bar neither moves nor resizes.
  g = geometry(*window);
  origin = {g.x, g.y + menu_bar};
  run_command("xdotool mousemove " + at({origin.x + 300, origin.y + 16}) + " click 1");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(describe(geometry(*window)), describe(g));

  // Closing: the close button keeps its distance from the right edge of the window.
  double from_right = (*bar)["view"]["width"].get<double>() - buttons[4]["x"].get<double>() -
                      buttons[4]["width"].get<double>() / 2;
  Point close{g.x + g.width - static_cast<int>(from_right), centre(origin, buttons[4]).y};
  run_command("xdotool mousemove " + at(close) + " click 1");
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0);
  auto lines = file_lines(home.log_file());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("[mirelvanta_app_lib][INFO] Application exiting")) << lines.back();

  // The next start finds the size and place the title bar gave the window.
  auto saved = Json::parse(std::ifstream(home.data_dir() / ".window-state.json"));
  EXPECT_EQ(saved["main"]["x"], g.x);
  EXPECT_EQ(saved["main"]["width"], g.width);
  EXPECT_EQ(saved["main"]["height"], g.height);
}

TEST(TitleBarEndToEnd, TheDarkThemeFillsTheWindowToItsCorners) {
  TestHome home;
  fs::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "preferences.json") << R"({"theme": "dark", "language": null})";
  // The stored theme is taken once the preferences have loaded.
  AppProcess app(home, title_bar_script("document.documentElement.classList.contains('dark')"));
  auto bar = app.report("title-bar", 60s);
  ASSERT_TRUE(bar) << app.output();
  EXPECT_EQ((*bar)["theme"], "dark");
  auto window = app.window_id();
  ASSERT_TRUE(window);
  auto g = geometry(*window);
  fs::path shot = output("titlebar-dark.png");
  ASSERT_TRUE(screenshot_of_ui(shot, g, menu_bar_height(g, *bar))) << "see " << shot;
  // The page's own background fills the window's corners, not the web view's white.
  auto corner = pixel(shot, {g.x, g.y + g.height - 1});
  EXPECT_LT(brightest_channel(corner), 80) << "bottom-left corner " << corner << ", see " << shot;
  EXPECT_LT(brightest_channel(pixel(shot, {g.x + g.width - 1, g.y + g.height - 1})), 80);
  EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace mirelvanta::e2e
