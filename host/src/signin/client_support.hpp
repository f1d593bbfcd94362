#pragma once

// What the parts of the sign-in client share (client.cpp, client_flow.cpp, client_session.cpp,
// client_bridge.cpp): the log target, the store's keys and the ways a command is answered.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "logging/log.hpp"
#include "signin/client.hpp"

namespace mirelvanta::signin::detail {

inline constexpr std::string_view kLogTarget = "mirelvanta_app_lib::signin";
inline constexpr std::string_view kSessionKey = "session";
inline constexpr std::string_view kSignOutMarkKey = "signed-out";

using Json = nlohmann::ordered_json;

inline CommandResult ok(Json value) { return CommandResult{std::move(value)}; }
inline CommandResult fail(const SignInError& error) { return std::unexpected(error.to_json()); }

inline void answer(const Reply& reply, CommandResult result) {
  if (!reply) return;
  try {
    reply(std::move(result));
  } catch (...) {
    log::warn(kLogTarget, "a sign-in command's reply was lost: the page's side failed to take it");
  }
}

inline bool success_status(long status) { return status >= 200 && status <= 299; }

inline std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace mirelvanta::signin::detail
