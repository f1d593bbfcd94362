/*
 * Turns a command's JSON arguments into typed values, one for each spec and in spec order, so a
 * body can read them by index. Each key is looked up and decoded by its declared type; the first
 * one that fails ends the work with a text naming the command and the key. Strings and JSON values
 * are moved rather than copied, so the argument object is partly emptied afterwards, even after a
 * failure.
 */
#include "dispatch/arguments.hpp"

#include <limits>

namespace mirelvanta::dispatch {

namespace {

// What was found instead: numbers by value, everything else by kind.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.dump();
    default: return "an unsupported value";
  }
}

// The switch has no default, so a compiler that checks enum coverage can point out a newly added
// ArgType that lacks a text.
std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::U32: return "an unsigned 32-bit integer";
    case ArgType::Text: return "a string";
    case ArgType::TextOrNull: return "a string or null";
    case ArgType::Json: return "a JSON value";
    case ArgType::Preferences: return "preferences";
    case ArgType::Bool: return "a boolean";
  }
  return "a value";
}

std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string{key} + "` for command `" + std::string{command} + "`: " + std::string{reason};
}

// The value must still be intact here, because its kind or number goes into the text: a Text key
// holding 7 ends in "expected a string, got 7".
std::string type_mismatch(std::string_view command, const ArgSpec& spec, const nlohmann::json& value) {
  return invalid(command, spec.key, "expected " + std::string{expected_text(spec.type)} + ", got " + describe(value));
}

std::expected<ArgValue, std::string> decode_one(std::string_view command, const ArgSpec& spec,
                                                nlohmann::json* value) {
  // A null pointer means the key is absent, which differs from a key holding JSON null: a Json
  // argument accepts the second but not the first.
  if (value == nullptr) {
    if (spec.type == ArgType::TextOrNull) return ArgValue{std::optional<std::string>{}};
    return std::unexpected("command " + std::string{command} + " missing required key " + std::string{spec.key});
  }
  switch (spec.type) {
    case ArgType::U32:
      // Parsed text gives non-negative integers as unsigned; values built in code may be signed.
      if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // Compared at 64 bits before narrowing: 4294967295 passes, while 4294967296 is rejected
        // instead of wrapping to 0. A number such as 5.0 is stored as a float and matches neither
        // branch.
        if (n <= std::numeric_limits<std::uint32_t>::max()) return ArgValue{static_cast<std::uint32_t>(n)};
      } else if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
          return ArgValue{static_cast<std::uint32_t>(n)};
        }
      }
      return std::unexpected(type_mismatch(command, spec, *value));
    case ArgType::Text:
      // The type is tested first because get_ref throws when the value is not a string.
      if (value->is_string()) return ArgValue{std::move(value->get_ref<std::string&>())};
      return std::unexpected(type_mismatch(command, spec, *value));
    case ArgType::TextOrNull:
      if (value->is_null()) return ArgValue{std::optional<std::string>{}};
      if (value->is_string()) return ArgValue{std::optional<std::string>{std::move(value->get_ref<std::string&>())}};
      return std::unexpected(type_mismatch(command, spec, *value));
    case ArgType::Json: return ArgValue{std::move(*value)};
    case ArgType::Bool:
      if (value->is_boolean()) return ArgValue{value->get<bool>()};
      return std::unexpected(type_mismatch(command, spec, *value));
    case ArgType::Preferences: {
      auto preferences = preferences_from_json(*value);
      // The reason comes from the preferences decoder, which can say more than that the type is
      // wrong.
      if (!preferences) return std::unexpected(invalid(command, spec.key, preferences.error()));
      return ArgValue{std::move(*preferences)};
    }
  }
  return std::unexpected(type_mismatch(command, spec, *value));
}

}  // namespace

std::expected<Arguments, std::string> decode_arguments(std::string_view command, std::span<const ArgSpec> specs,
                                                       nlohmann::json& args) {
  // Lets a command without arguments be called with null; required keys are then reported as
  // missing one by one, not as a wrong argument type.
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    return std::unexpected("invalid args for command `" + std::string{command} + "`: expected an object, got " +
                           describe(args));
  }
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  // Keys should differ between specs: a second spec with the same key would find what the first
  // left after moving the value out.
  for (const auto& spec : specs) {
    const auto found = args.find(spec.key);
    auto value = decode_one(command, spec, found == args.end() ? nullptr : &*found);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return Arguments{std::move(values)};
}

}  // namespace mirelvanta::dispatch
