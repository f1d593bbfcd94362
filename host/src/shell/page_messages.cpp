/*
 * Converts between the page's text and the shell's values without keeping state: incoming calls
 * are checked and become a PageCall, while errors, events and log lines become text or script.
 * Both script builders pass their values through script_literal, so quotes and line breaks in them
 * stay inside the literal.
 */
#include "shell/page_messages.hpp"

namespace mirelvanta::shell {

std::expected<PageCall, std::string> parse_page_call(std::string_view text) {
  // The false argument makes bad JSON a discarded value instead of an exception.
  auto message = nlohmann::ordered_json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::unexpected("invalid call: not a JSON object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid call: missing command name");
  }
  // Missing or null args leave this empty object in place.
  PageCall call{cmd->get<std::string>(), nlohmann::ordered_json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invalid args for command " + call.name + ": not an object");
    call.args = *args;
  }
  return call;
}

std::string error_reply_text(const nlohmann::ordered_json& error) {
  // Invalid UTF-8 is replaced; the default handler would throw.
  return std::string(kErrorPrefix) + error.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string script_literal(const nlohmann::ordered_json& value) {
  // Escaping non-ASCII also covers U+2028 and U+2029, which older JavaScript engines take as line
  // ends inside a string.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__MIRELVANTA_HOST__&&window.__MIRELVANTA_HOST__.__emit(" +
         script_literal(nlohmann::ordered_json(std::string(event))) + "," + script_literal(payload) + ");";
}

std::string console_script(log::Level level, std::string_view line) {
  const char* channel = "info";
  switch (level) {
    case log::Level::Trace:
    case log::Level::Debug: channel = "debug"; break;
    case log::Level::Info: channel = "info"; break;
    case log::Level::Warn: channel = "warn"; break;
    case log::Level::Error: channel = "error"; break;
  }
  return std::string("console.") + channel + "(" + script_literal(nlohmann::ordered_json(std::string(line))) + ");";
}

}  // namespace mirelvanta::shell
