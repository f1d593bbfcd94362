#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace mirelvanta::ring_tool {

// A subcommand's command line: "--name value" or "--name=value" options, "--help" / "-h", and the rest
// in order. "--" ends the options.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool help = false;

  std::optional<std::string> option(const std::string& name) const;
};

// `value_options` are the options (without "--") that this subcommand knows; any other is an error.
std::expected<Arguments, std::string> parse_arguments(std::span<const std::string> words,
                                                      const std::set<std::string>& value_options);

// A whole unsigned decimal number within [minimum, maximum]; nothing for anything else.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t minimum, std::uint64_t maximum);

}  // namespace mirelvanta::ring_tool
