// The studio window as the page observer last reported it (its named controls, status, alerts and
// dialogs), and a person's input on it: real pointer clicks and key presses through xdotool, and
// screenshots. Shared by the studio's end-to-end test and its feed benchmark.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.hpp"

namespace mirelvanta::e2e {

class StudioWindow {
 public:
  StudioWindow(AppProcess& app, std::filesystem::path shots) : app_(app), shots_(std::move(shots)) {}

  nlohmann::json latest() {
    auto all = app_.reports("ui");
    return all.empty() ? nlohmann::json() : all.back();
  }
  // The named control as last reported (null when it is not on screen).
  nlohmann::json control(const std::string& name) {
    auto ui = latest();
    if (!ui.is_object()) return nlohmann::json();
    for (const auto& c : ui["controls"]) {
      if (c["name"] == name) return c;
    }
    return nlohmann::json();
  }
  bool shows(const std::string& name) { return !control(name).is_null(); }
  bool enabled(const std::string& name) {
    auto c = control(name);
    return !c.is_null() && !c["disabled"].get<bool>();
  }
  std::string status() {
    auto ui = latest();
    return ui.is_object() && ui["status"].is_string() ? ui["status"].get<std::string>() : std::string();
  }
  std::string describe() { return latest().dump(); }
  std::vector<std::string> alerts() {
    auto ui = latest();
    return ui.is_object() ? ui["alerts"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  std::vector<std::string> dialogs() {
    auto ui = latest();
    return ui.is_object() ? ui["dialogs"].get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  // The name of the first control whose name starts with `prefix` (empty when none is on screen).
  std::string control_starting(const std::string& prefix) {
    auto ui = latest();
    if (!ui.is_object()) return {};
    for (const auto& c : ui["controls"]) {
      if (c["name"].get<std::string>().starts_with(prefix)) return c["name"];
    }
    return {};
  }

  // Real key presses (xdotool's key names) to the window, which has the keyboard focus for them.
  bool keys(const std::string& keys) {
    auto window = app_.window_id();
    return window && run_command("xdotool windowfocus --sync " + *window + " key " + keys).status == 0;
  }
  // A visible window of the program other than the main one (a dialog of the toolkit's own).
  std::optional<std::string> other_window() {
    auto main = app_.window_id();
    auto found = run_command("xdotool search --onlyvisible --pid " + std::to_string(app_.pid()) + " --name .");
    std::istringstream ids(found.text);
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty() && (!main || id != *main)) return id;
    }
    return std::nullopt;
  }

  // A real click in the middle of the control, once it is on screen and enabled.
  bool click(const std::string& name) {
    // Enabled, and in the same place a moment later (a panel that is still growing moves it).
    nlohmann::json c;
    if (!eventually(
            [&] {
              if (!enabled(name)) return false;
              c = control(name);
              std::this_thread::sleep_for(500ms);
              return control(name) == c;
            },
            60s)) {
      return false;
    }
    auto window = app_.window_id();
    if (!window) return false;
    auto g = geometry(*window);
    auto ui = latest();
    // The web view fills the window below the menu bar.
    const int top = g.y + g.height - ui["view"]["height"].get<int>();
    const int x = g.x + static_cast<int>(c["x"].get<double>() + c["width"].get<double>() / 2);
    const int y = top + static_cast<int>(c["y"].get<double>() + c["height"].get<double>() / 2);
    // A pause between move and press, so that a loaded machine delivers the move first.
    auto done = run_command("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                            " sleep 0.2 click 1");
    return done.status == 0;
  }

  void screenshot(const std::string& step) {
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s.png", ++shots_taken_, step.c_str());
    const auto file = shots_ / name;
    // A moment for the web view to finish painting what the observer reported.
    std::this_thread::sleep_for(700ms);
    auto done = run_command("import -window root " + file.string());
    std::printf("screenshot %s: %s\n", step.c_str(), done.status == 0 ? file.c_str() : done.text.c_str());
  }

 private:
  AppProcess& app_;
  std::filesystem::path shots_;
  int shots_taken_ = 0;
};

}  // namespace mirelvanta::e2e
