#pragma once

// Decoding of a command's argument object into its declared types, key by key, before the command
// runs. Extra keys are ignored; a text-or-null argument may also be left out (it reads as null).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/preferences.hpp"

namespace mirelvanta::dispatch {

enum class ArgType {
  U32,          // a JSON integer from 0 to 4294967295 (no fraction, no exponent form)
  Text,         // a JSON string
  TextOrNull,   // a JSON string or null, or no key at all
  Json,         // any JSON value, null included
  Preferences,  // an AppPreferences object
  Bool,         // a JSON boolean
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::uint32_t, std::string, std::optional<std::string>, nlohmann::json, AppPreferences, bool>;

// The decoded values in the order of their specs.
class Arguments {
 public:
  explicit Arguments(std::vector<ArgValue> values) : values_(std::move(values)) {}

  std::uint32_t u32(std::size_t index) const { return std::get<std::uint32_t>(values_.at(index)); }
  const std::string& text(std::size_t index) const { return std::get<std::string>(values_.at(index)); }
  const std::optional<std::string>& text_or_null(std::size_t index) const {
    return std::get<std::optional<std::string>>(values_.at(index));
  }
  const nlohmann::json& json(std::size_t index) const { return std::get<nlohmann::json>(values_.at(index)); }
  const AppPreferences& preferences(std::size_t index) const { return std::get<AppPreferences>(values_.at(index)); }
  bool boolean(std::size_t index) const { return std::get<bool>(values_.at(index)); }

 private:
  std::vector<ArgValue> values_;
};

// `args` must be an object (null counts as an empty one). Values are moved out of it. The error is
// the rejection text the caller receives, for example
//   "invalid args `fps` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got -1".
std::expected<Arguments, std::string> decode_arguments(std::string_view command, std::span<const ArgSpec> specs,
                                                       nlohmann::json& args);

}  // namespace mirelvanta::dispatch
