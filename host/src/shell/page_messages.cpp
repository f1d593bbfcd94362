#include "shell/page_messages.hpp"

#include <optional>
#include <utility>

#include "storage/json_text.hpp"

namespace mirelvanta::shell {

namespace {

// The message wraps the arguments in one level of its own.
constexpr std::size_t kCallLevels = 1;

// Finds the call's top-level "cmd" text in a message that is too deep to build, building nothing (the
// reader keeps its nesting on the heap).
class CommandNameScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> name;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && at_name_) {
      name = std::move(text);
      return false;  // found: stop reading
    }
    return value();
  }
  bool key(string_t& text) override {
    at_name_ = depth_ == 1 && text == "cmd";
    return true;
  }
  bool start_object(std::size_t) override { return open(); }
  // Only an object at the top can be a call.
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    at_name_ = false;
    return true;
  }
  bool open() {
    at_name_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool at_name_ = false;
};

}  // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view text) {
  auto parsed = storage::parse_json_within(text, kCallLevels);
  if (!parsed && parsed.error().too_deep) {
    CommandNameScan scan;
    nlohmann::json::sax_parse(text, &scan);
    if (!scan.name || scan.name->empty()) return std::unexpected("invalid call: " + parsed.error().message);
    // The dispatcher's words for arguments beyond the limit.
    return std::unexpected("invalid args for command `" + *scan.name + "`: " + parsed.error().message);
  }
  if (!parsed || !parsed->is_object()) return std::unexpected("invalid call: not a JSON object");
  auto& message = *parsed;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected("invalid call: missing command name");
  }
  PageCall call{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invalid args for command " + call.name + ": not an object");
    call.args = std::move(*args);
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
