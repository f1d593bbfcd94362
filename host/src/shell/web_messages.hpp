#pragma once

// Page calls, replies and events over a web view whose messages carry no reply of their own
// (WebView2's window.chrome.webview): bridge.js posts "<id> <call JSON>", where the call is the text
// parse_page_call reads; the host answers {"id": id, "result": value} or {"id": id, "error": value}
// and sends events as {"event": name, "payload": value}, each as the JSON text the web view hands to
// the page as a message's data.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "shell/page_messages.hpp"

namespace mirelvanta::shell {

// The bridge's ids: a document token, a dot and a number.
inline constexpr std::size_t kMaxCallIdBytes = 64;

struct WebMessage {
  std::string id;
  // The call, or the text the page's promise rejects with.
  std::expected<PageCall, std::string> call;
};

// Reads one posted message. Without a readable id nothing can be answered: the error says why, for
// the log.
std::expected<WebMessage, std::string> parse_web_message(std::string_view text);

// The answer to the call `id`, as JSON text.
std::string web_reply(std::string_view id, const CommandResult& result);

// An event, as JSON text.
std::string web_event(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace mirelvanta::shell
