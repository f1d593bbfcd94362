/*
 * Splits a posted message into its call id and its call, and builds the JSON text of replies and
 * events.
 */
#include "shell/web_messages.hpp"

namespace mirelvanta::shell {

namespace {

using Json = nlohmann::ordered_json;

bool is_id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '_';
}

// Invalid UTF-8 inside a value becomes the replacement character; the default handler would throw
// instead.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::expected<WebMessage, std::string> parse_web_message(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::unexpected("message without a call id");
  auto id = text.substr(0, space);
  if (id.size() > kMaxCallIdBytes) return std::unexpected("call id longer than " + std::to_string(kMaxCallIdBytes) + " bytes");
  for (char c : id) {
    if (!is_id_byte(c)) return std::unexpected("call id with a character outside [0-9A-Za-z._-]");
  }
  // A call that cannot be read stays as an error inside the WebMessage, since its id is known and
  // the page can still be answered. The outer error is for messages with no usable id.
  return WebMessage{std::string(id), parse_page_call(text.substr(space + 1))};
}

std::string web_reply(std::string_view id, const CommandResult& result) {
  Json message{{"id", std::string(id)}};
  if (result) {
    message["result"] = *result;
  } else {
    message["error"] = result.error();
  }
  return dump(message);
}

std::string web_event(std::string_view event, const nlohmann::ordered_json& payload) {
  return dump(Json{{"event", std::string(event)}, {"payload", payload}});
}

}  // namespace mirelvanta::shell
