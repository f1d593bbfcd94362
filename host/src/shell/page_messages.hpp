#pragma once

// What crosses between the page bridge (bridge.js) and the shell, independent of the web view:
// a call arrives as JSON text {"cmd": name, "args": {...}}; a success answers its JSON value; an error
// answers kErrorPrefix followed by the error value's JSON text, which the bridge turns back into the
// value; events and console records are small scripts evaluated in the page.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"

namespace mirelvanta::shell {

inline constexpr std::string_view kMessageHandlerName = "mirelvanta";
inline constexpr std::string_view kErrorPrefix = "mirelvanta-error:";
inline constexpr std::string_view kShellOperationPrefix = "shell:";

struct PageCall {
  std::string name;
  nlohmann::json args;
};

// Reads a call; the error is a text for the page ("invalid call: ..."). Arguments nested beyond the
// host's JSON depth limit are refused here, before anything copies, writes or walks them, with the
// text the command dispatcher gives for them ("invalid args for command `name`: recursion limit
// exceeded: ...").
std::expected<PageCall, std::string> parse_page_call(std::string_view text);

// The text the page's promise rejects with for this error value.
std::string error_reply_text(const nlohmann::ordered_json& error);

// `window.__MIRELVANTA_HOST__.__emit(event, payload)`, guarded for a page without the bridge.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

// A console call of the level's channel with the line as a string literal.
std::string console_script(log::Level level, std::string_view line);

// The same text as JSON, safe to embed in a script (non-ASCII escaped).
std::string script_literal(const nlohmann::ordered_json& value);

}  // namespace mirelvanta::shell
