#pragma once

#include <expected>

#include <nlohmann/json.hpp>

namespace mirelvanta {

// What a command answers: its success value, or its error value, both already in their JSON form.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

}  // namespace mirelvanta
