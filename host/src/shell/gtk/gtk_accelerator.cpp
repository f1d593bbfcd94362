/*
 * Builds the text that gtk_accelerator_parse reads: modifier tags in a fixed order, then a GDK key
 * name. A key of one character is lowered, so Control, Shift and "P" give "<Control><Shift>p"; a
 * longer name is passed on as it is or looked up in the table.
 */
#include "shell/gtk/gtk_accelerator.hpp"

#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace mirelvanta::shell::gtk {

namespace {

// Canonical key names to GDK key names where they differ.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kKeyNames{{
    {"Plus", "plus"},       {"Minus", "minus"},         {"Equal", "equal"},         {"Comma", "comma"},
    {"Period", "period"},   {"Slash", "slash"},         {"Backslash", "backslash"}, {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"}, {"Backquote", "grave"},    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Space", "space"}, {"Enter", "Return"},     {"Escape", "Escape"},
    {"Backspace", "BackSpace"}, {"Delete", "Delete"},   {"Tab", "Tab"},             {"Insert", "Insert"},
    {"Home", "Home"},       {"End", "End"},             {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"},
    {"Up", "Up"},
}};

}  // namespace

std::string gtk_accelerator_text(const Accelerator& accelerator) {
  std::string text;
  if (accelerator.control) text += "<Control>";
  if (accelerator.shift) text += "<Shift>";
  if (accelerator.alt) text += "<Alt>";
  if (accelerator.super) text += "<Super>";
  const auto& key = accelerator.key;
  if (key.size() == 1) {
    text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    return text;
  }
  // GDK uses these same names, so they skip the table. A digit must follow the F: "F4" passes
  // here, while "F" alone was handled above as a letter.
  if (key == "Down" || key == "Left" || key == "Right" || (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))) {
    return text + key;
  }
  for (const auto& [name, gdk] : kKeyNames) {
    if (key == name) return text + std::string(gdk);
  }
  // A name the table lacks goes out unchanged; the parser yields key 0 for one it does not know.
  return text + key;
}

}  // namespace mirelvanta::shell::gtk
