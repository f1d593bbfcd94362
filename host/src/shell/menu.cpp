#include "shell/menu.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "logging/log.hpp"

namespace mirelvanta::shell {

namespace {

// Compared on entry to parse_list, where the top-level list counts as 1, so a ninth level fails
// even when its list is empty.
constexpr int kMaxDepth = 8;

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Spellings of the named keys, upper-cased, to their canonical names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kNamedKeys{{
    {"PLUS", "Plus"},         {"+", "Plus"},
    {"MINUS", "Minus"},       {"-", "Minus"},
    {"EQUAL", "Equal"},       {"=", "Equal"},
    {"COMMA", "Comma"},       {",", "Comma"},
    {"PERIOD", "Period"},     {".", "Period"},
    {"SLASH", "Slash"},       {"/", "Slash"},
    {"BACKSLASH", "Backslash"}, {"\\", "Backslash"},
    {"SEMICOLON", "Semicolon"}, {";", "Semicolon"},
    {"QUOTE", "Quote"},       {"'", "Quote"},
    {"BACKQUOTE", "Backquote"}, {"`", "Backquote"},
    {"[", "BracketLeft"},     {"]", "BracketRight"},
    {"SPACE", "Space"},       {"ENTER", "Enter"},
    {"RETURN", "Enter"},      {"ESCAPE", "Escape"},
    {"ESC", "Escape"},        {"BACKSPACE", "Backspace"},
    {"DELETE", "Delete"},     {"TAB", "Tab"},
    {"INSERT", "Insert"},     {"HOME", "Home"},
    {"END", "End"},           {"PAGEUP", "PageUp"},
    {"PAGEDOWN", "PageDown"}, {"UP", "Up"},
}};
// The declared size must match the rows: a larger one would add pairs with empty spellings, a
// smaller one would not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMoreKeys{{
    {"DOWN", "Down"}, {"LEFT", "Left"}, {"RIGHT", "Right"}, {"BRACKETLEFT", "BracketLeft"},
    {"BRACKETRIGHT", "BracketRight"},
}};

// Tries a single letter or digit first, then the function keys, then the two tables, so "f" alone
// is the letter key.
std::optional<std::string> canonical_key(std::string_view text) {
  if (text.size() == 1 && std::isalnum(static_cast<unsigned char>(text[0]))) return upper(text);
  auto up = upper(text);
  // At most two digits can follow the F, so std::stoi below cannot overflow.
  if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F') {
    bool digits = true;
    for (std::size_t i = 1; i < up.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(up[i]));
    if (digits) {
      // "f05" gives 5 and comes back as "F5"; "F25" is out of range and ends as an unknown key.
      int n = std::stoi(up.substr(1));
      // Appended rather than "F" + ...: g++ 12 at -O3 warns falsely about the latter (-Wrestrict).
      if (n >= 1 && n <= 24) return std::string("F").append(std::to_string(n));
    }
  }
  for (const auto& [spelling, name] : kNamedKeys) {
    if (up == spelling) return std::string(name);
  }
  for (const auto& [spelling, name] : kMoreKeys) {
    if (up == spelling) return std::string(name);
  }
  return std::nullopt;
}

std::expected<MenuItem, std::string> parse_item(const nlohmann::json& item, int depth, std::string_view where);

std::expected<std::vector<MenuItem>, std::string> parse_list(const nlohmann::json& items, int depth,
                                                             std::string_view where) {
  if (depth > kMaxDepth) return std::unexpected("menu nested deeper than " + std::to_string(kMaxDepth) + " levels");
  if (!items.is_array()) return std::unexpected(std::string(where) + ": items must be a list");
  std::vector<MenuItem> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto place = std::string(where) + "[" + std::to_string(i) + "]";
    auto parsed = parse_item(items[i], depth, place);
    if (!parsed) return std::unexpected(parsed.error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::expected<MenuItem, std::string> parse_item(const nlohmann::json& item, int depth, std::string_view where) {
  if (!item.is_object()) return std::unexpected(std::string(where) + ": not an object");
  MenuItem out;
  if (auto separator = item.find("separator"); separator != item.end() && separator->is_boolean() && separator->get<bool>()) {
    out.separator = true;
    return out;
  }
  auto label = item.find("label");
  if (label == item.end() || !label->is_string()) return std::unexpected(std::string(where) + ": label must be text");
  out.label = label->get<std::string>();
  if (auto enabled = item.find("enabled"); enabled != item.end() && !enabled->is_null()) {
    if (!enabled->is_boolean()) return std::unexpected(std::string(where) + ": enabled must be a boolean");
    out.enabled = enabled->get<bool>();
  }
  if (auto items = item.find("items"); items != item.end() && !items->is_null()) {
    auto children = parse_list(*items, depth + 1, std::string(where) + ".items");
    if (!children) return std::unexpected(children.error());
    out.items = std::move(*children);
    return out;
  }
  auto id = item.find("id");
  if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string(where) + ": id must be non-empty text");
  }
  out.id = id->get<std::string>();
  if (auto accel = item.find("accelerator"); accel != item.end() && !accel->is_null()) {
    if (!accel->is_string()) return std::unexpected(std::string(where) + ": accelerator must be text");
    auto parsed = parse_accelerator(accel->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::string(where) + ": " + parsed.error());
    out.accelerator = std::move(*parsed);
  }
  return out;
}

}  // namespace

// Works from left to right: a part followed by a separator must be a modifier, and the last part
// must be the key. Modifiers may come in any order, and repeating one changes nothing.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(why + " in accelerator \"" + std::string(text) + "\"");
  };
  Accelerator out;
  std::size_t start = 0;
  while (true) {
    // "Ctrl++" names the plus key: a "+" right after a separator is the key itself.
    std::size_t end = text.find('+', start == text.size() ? start : start + 1);
    // In "Ctrl++" the first search finds the separator at 4 and start becomes 5; the next search
    // begins at 6, the end of the text, finds nothing, and leaves "+" as the last part.
    bool last = end == std::string_view::npos;
    auto part = text.substr(start, last ? std::string_view::npos : end - start);
    // Only an empty text gets here, because later parts start before the end and hold at least one
    // character.
    if (part.empty()) return fail("empty part");
    if (last) {
      auto key = canonical_key(part);
      if (!key) return fail("unknown key \"" + std::string(part) + "\"");
      out.key = *key;
      return out;
    }
    auto up = upper(part);
    if (up == "CMDORCTRL" || up == "COMMANDORCONTROL" || up == "CTRL" || up == "CONTROL") {
      out.control = true;
    } else if (up == "CMD" || up == "COMMAND" || up == "SUPER" || up == "META") {
      out.super = true;
    } else if (up == "ALT" || up == "OPTION") {
      out.alt = true;
    } else if (up == "SHIFT") {
      out.shift = true;
    } else {
      return fail("unknown modifier \"" + std::string(part) + "\"");
    }
    start = end + 1;
    // "Ctrl+" moves start to 5, the length of the text, and fails here.
    if (start >= text.size()) return fail("missing key");
  }
}

std::expected<std::vector<MenuItem>, std::string> parse_menu(const nlohmann::json& items) {
  return parse_list(items, 1, "menu");
}

std::string accelerator_label(const Accelerator& accelerator) {
  std::string text;
  if (accelerator.control) text += "Ctrl+";
  if (accelerator.super) text += "Win+";
  if (accelerator.alt) text += "Alt+";
  if (accelerator.shift) text += "Shift+";
  return text + accelerator.key;
}

void send_menu_choice(EventEmitter& events, const std::string& id) {
  if (auto sent = events.emit_to_all("shell://menu", nlohmann::ordered_json{{"id", id}}); !sent) {
    log::warn("mirelvanta_app_lib::shell", "shell://menu: " + sent.error());
  }
}

}  // namespace mirelvanta::shell
