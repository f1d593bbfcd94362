/*
 * Parses JSON under a nesting limit and measures the nesting of values that are already built. The
 * parser callback stops a parse by throwing, and the throw ends here as an error value, next to
 * the library's own parse errors.
 */
#include "storage/json_text.hpp"

#include <utility>
#include <vector>

namespace mirelvanta::storage {

namespace {

// Unrelated to the library's exceptions, so the two catch clauses can tell excessive depth from
// malformed text.
struct TooDeep {};

}  // namespace

std::expected<nlohmann::json, JsonTextError> parse_json_within(std::string_view text, std::size_t enclosing) {
  const std::size_t levels = kMaxJsonDepth + enclosing;
  const nlohmann::json::parser_callback_t limit = [levels](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json&) {
    // The outermost container starts at depth 0, so with `enclosing` 0 the 128th level arrives as
    // 127 and passes, while the 129th arrives as 128 and throws.
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= levels) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonTextError{false, std::string{e.what()}});
  } catch (const TooDeep&) {
    return std::unexpected(JsonTextError{true, "recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) +
                                                   " nested arrays or objects"});
  }
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  auto value = parse_json_within(text, 0);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

bool exceeds_json_depth(const nlohmann::json& value) {
  // The root counts as level 1, which gives the same limit as the parse.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > kMaxJsonDepth) return true;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace mirelvanta::storage
