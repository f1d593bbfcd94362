/*
 * Loads, saves and adjusts one window's geometry and flags, stored under the window's label in a
 * JSON object shared by several windows. Loading has three outcomes: a state, an empty optional
 * when the file or the label is absent, and an error text when the content is unusable. Saving
 * reads the file again and swaps in the one entry, so no copy of the other entries is held between
 * calls. fit_window_state touches no file: it takes a state by value and returns it corrected for
 * the current monitors.
 */
#include "shell/window_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "storage/host_files.hpp"

namespace mirelvanta::shell {

namespace {

using Json = nlohmann::ordered_json;

// Gives nullopt for a missing field, a non-integer such as 12.5 or "800", and anything beyond one
// million either way. That bound keeps sums like x + width in fit_window_state far below the int
// limit for a loaded state.
std::optional<int> int_field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<long long>();
  if (value < -1000000 || value > 1000000) return std::nullopt;
  return static_cast<int>(value);
}

bool bool_field(const Json& object, const char* name, bool fallback) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::expected<std::optional<WindowState>, std::string> load_window_state(const std::filesystem::path& file,
                                                                        std::string_view label) {
  std::error_code ec;
  // With ec passed, a check that fails returns false instead of throwing, so it counts as "no
  // saved state" too.
  if (!std::filesystem::exists(file, ec)) return std::optional<WindowState>{};
  auto text = storage::read_text_file(file);
  if (!text) return std::unexpected(text.error());
  auto json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
  auto entry = json.find(std::string(label));
  if (entry == json.end()) return std::optional<WindowState>{};
  if (!entry->is_object()) return std::unexpected("the entry of " + std::string(label) + " is not an object");
  auto width = int_field(*entry, "width");
  auto height = int_field(*entry, "height");
  if (!width || !height || *width <= 0 || *height <= 0) {
    return std::unexpected("the entry of " + std::string(label) + " has no valid size");
  }
  WindowState state;
  state.width = *width;
  state.height = *height;
  state.x = int_field(*entry, "x");
  state.y = int_field(*entry, "y");
  // One coordinate alone is no position: x = 40 without a usable y drops both.
  if (!state.x || !state.y) state.x = state.y = std::nullopt;
  state.maximized = bool_field(*entry, "maximized", false);
  state.visible = bool_field(*entry, "visible", true);
  state.decorations = bool_field(*entry, "decorations", false);
  state.fullscreen = bool_field(*entry, "fullscreen", false);
  return std::optional<WindowState>{state};
}

std::expected<void, std::string> save_window_state(const std::filesystem::path& file, std::string_view label,
                                                   const WindowState& state) {
  Json all = Json::object();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    // Other windows' entries survive; a damaged file is replaced.
    if (auto text = storage::read_text_file(file)) {
      auto parsed = Json::parse(*text, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) all = std::move(parsed);
    }
  }
  Json entry = Json::object();
  entry["width"] = state.width;
  entry["height"] = state.height;
  if (state.x && state.y) {
    entry["x"] = *state.x;
    entry["y"] = *state.y;
  }
  entry["maximized"] = state.maximized;
  entry["visible"] = state.visible;
  entry["decorations"] = state.decorations;
  entry["fullscreen"] = state.fullscreen;
  all[std::string(label)] = std::move(entry);
  // An existing directory is no error, and the call sets ec afresh, so a leftover from exists()
  // cannot trigger the return below.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("create " + file.parent_path().string() + ": " + ec.message());
  auto written = storage::write_atomically(file, all.dump(2) + "\n");
  if (!written) return std::unexpected(written.error().error);
  return {};
}

WindowState fit_window_state(WindowState state, int min_width, int min_height, const std::vector<Rect>& monitors) {
  // The size is raised first because the reach test below works with the final width.
  state.width = std::max(state.width, min_width);
  state.height = std::max(state.height, min_height);
  if (state.x && state.y) {
    // The top strip of the window (where the title bar is drawn) must be reachable with the mouse.
    constexpr int kGrip = 40;
    bool reachable = std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
      int left = std::max(*state.x, m.x);
      int right = std::min(*state.x + state.width, m.x + m.width);
      int top = std::max(*state.y, m.y);
      int bottom = std::min(*state.y + kGrip, m.y + m.height);
      // On a monitor 1920 wide at x = 0, a window at x = 1880 shows 40 columns and keeps its
      // position, while x = 1890 shows 30 and loses it. Vertically one row of the strip is enough:
      // y = -39 passes, y = -40 does not. With no monitors the position is dropped.
      return right - left >= kGrip && bottom > top;
    });
    if (!reachable) state.x = state.y = std::nullopt;
  }
  return state;
}

}  // namespace mirelvanta::shell
