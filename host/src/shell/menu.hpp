#pragma once

// The application menu as the page describes it (shell:set_menu):
//   [{"label": "File", "items": [{"id": "open", "label": "Open", "accelerator": "CmdOrCtrl+O"},
//                                {"separator": true}, ...]}, ...]
// An item with "items" is a submenu; "enabled" defaults to true.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event_emitter.hpp"

namespace mirelvanta::shell {

// A key with modifiers, written "CmdOrCtrl+Shift+P". CmdOrCtrl, CommandOrControl, Ctrl and Control
// are the Control key here; Cmd, Command, Super and Meta the Super key; Alt and Option the Alt key.
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", or one of "Plus", "Minus", "Equal",
  // "Comma", "Period", "Slash", "Backslash", "Semicolon", "Quote", "Backquote", "BracketLeft",
  // "BracketRight", "Space", "Enter", "Escape", "Backspace", "Delete", "Tab", "Insert", "Home", "End",
  // "PageUp", "PageDown", "Up", "Down", "Left", "Right".
  std::string key;

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// The error says what is wrong ("unknown key \"Foo\" in accelerator \"Ctrl+Foo\"").
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

struct MenuItem {
  bool separator = false;
  std::string id;
  std::string label;
  std::optional<Accelerator> accelerator;
  bool enabled = true;
  std::optional<std::vector<MenuItem>> items;  // present: a submenu
};

// Reads the item list; the error names the first bad item. Nesting is limited to 8 levels.
std::expected<std::vector<MenuItem>, std::string> parse_menu(const nlohmann::json& items);

// The key as a menu shows it beside the label: "Ctrl+Shift+O", modifiers in Windows' order.
std::string accelerator_label(const Accelerator& accelerator);

// The item the user chose goes to every page as "shell://menu" {id}; the page acts on it. A failure to
// send is logged, since nobody waits for it.
void send_menu_choice(EventEmitter& events, const std::string& id);

}  // namespace mirelvanta::shell
