#pragma once

// The main window's remembered state, kept in ".window-state.json" in the application data directory:
//   {"main": {"width": 1200, "height": 800, "x": 40, "y": 30, "maximized": false, "visible": true,
//             "decorations": false, "fullscreen": false}}
// Size and position are those of the window when it was last neither maximized nor fullscreen, so
// that unmaximizing after a restore gives the size the user chose.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelvanta::shell {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorations = false;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The saved state of the window `label`: nullopt when there is none; an error text when the file
// cannot be read or is not a window-state file (the caller then starts from the defaults).
std::expected<std::optional<WindowState>, std::string> load_window_state(const std::filesystem::path& file,
                                                                        std::string_view label);

// Stores the state of `label`, keeping the other windows' entries, atomically.
std::expected<void, std::string> save_window_state(const std::filesystem::path& file, std::string_view label,
                                                   const WindowState& state);

// What to apply at start: the size no smaller than the minimum, and the position dropped (the window
// is then centred) unless the window's title area would lie on one of the monitors.
WindowState fit_window_state(WindowState state, int min_width, int min_height, const std::vector<Rect>& monitors);

}  // namespace mirelvanta::shell
