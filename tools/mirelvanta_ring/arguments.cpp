/*
 * Splits a subcommand's words into options, positional words and a help flag, in one left-to-right
 * pass that stops at the first error. The caller names the options it knows, looks up their values
 * as text, and has numeric ones converted and range-checked by a separate step.
 */
#include "arguments.hpp"

#include <charconv>

namespace mirelvanta::ring_tool {

std::optional<std::string> Arguments::option(const std::string& name) const {
  if (auto found = options.find(name); found != options.end()) return found->second;
  return std::nullopt;
}

std::expected<Arguments, std::string> parse_arguments(std::span<const std::string> words,
                                                      const std::set<std::string>& value_options) {
  Arguments arguments;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended || word == "-" || !word.starts_with("-")) {
      arguments.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Help only sets a flag and the scan goes on, so a wrong option elsewhere on the line is still
    // reported as an error.
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      continue;
    }
    if (!word.starts_with("--")) return std::unexpected("unknown option '" + word + "'");
    std::string name = word.substr(2);
    std::optional<std::string> value;
    // Only the first '=' splits: "--ring=a=b" gives the value "a=b", and "--ring=" gives an empty
    // value that counts as given.
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (!value_options.contains(name)) return std::unexpected("unknown option '--" + name + "'");
    if (!value) {
      if (i + 1 >= words.size()) return std::unexpected("option '--" + name + "' needs a value");
      // The next word is taken as it stands, even if it starts with a dash, and the increment
      // keeps the loop from seeing it again.
      value = words[++i];
    }
    if (arguments.options.contains(name)) return std::unexpected("option '--" + name + "' given twice");
    arguments.options.emplace(name, *value);
  }
  return arguments;
}

std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t minimum, std::uint64_t maximum) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that is no digit, so "3x" leaves rest short of end; a
  // sign is refused too.
  if (text.empty() || error != std::errc{} || rest != end || value < minimum || value > maximum) return std::nullopt;
  return value;
}

}  // namespace mirelvanta::ring_tool
