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

// The value, or the parser's error text.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Whether a value nests arrays and objects deeper than kMaxJsonDepth (checked without recursion).
bool exceeds_json_depth(const nlohmann::json& value);

}  // namespace mirelvanta::storage
