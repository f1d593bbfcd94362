#pragma once

// JSON text from outside the host (the page's arguments, files on disk) is parsed with a nesting
// limit: writing and converting JSON values recurses, so an unbounded depth could exhaust a thread's
// stack. 128 levels is far beyond anything the UI sends or stores.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelvanta::storage {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Why JSON text was refused.
struct JsonTextError {
  bool too_deep = false;  // nested beyond the limit; otherwise the text is not JSON
  std::string message;    // the parser's error text, or the limit's
};

// The value, or the parser's error text.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// The same limit for a value that the text wraps in `enclosing` levels of its own: a page's call
// {"cmd": ..., "args": {...}} read with `enclosing` 1 lets its arguments nest as deeply as any other
// JSON text. The parse stops at the first level beyond the limit, so nothing deeper is ever built.
std::expected<nlohmann::json, JsonTextError> parse_json_within(std::string_view text, std::size_t enclosing);

// Whether a value nests arrays and objects deeper than kMaxJsonDepth (checked without recursion).
bool exceeds_json_depth(const nlohmann::json& value);

}  // namespace mirelvanta::storage
