#pragma once

// The sign-in client's failures: a code the UI tells apart and the message the user could be shown.
// They cross the command boundary as {"code": ..., "message": ...}. No message ever carries a token.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelvanta::signin {

struct SignInError {
  std::string code;
  std::string message;

  nlohmann::ordered_json to_json() const { return {{"code", code}, {"message", message}}; }
  bool operator==(const SignInError&) const = default;
};

namespace errors {

SignInError no_pending_flow();
SignInError flow_expired();
SignInError invalid_code();
SignInError invalid_callback();
SignInError access_denied();
SignInError superseded();
SignInError open_browser_failed(std::string_view reason);
SignInError network(std::string_view reason);
SignInError session_rejected();
SignInError store(std::string_view reason);
SignInError store_unavailable(std::string_view reason);
SignInError unsupported_operation(std::string_view operation);
SignInError bridge_unparseable();
SignInError forbidden_url(std::string_view url_or_reason);
SignInError invalid_request(std::string_view reason);
SignInError aborted();
SignInError config(std::string_view reason);
SignInError response_too_large();
SignInError compressed_response();
// A service answer outside 200 to 299: its JSON `code` (text) or SERVER_ERROR, its `message` or
// "The auth server answered <status>".
SignInError from_service_reply(long status, std::string_view body);

// The reasons of NETWORK failures that the page tells apart.
inline constexpr std::string_view kCouldNotConnect = "could not connect to the auth server";
inline constexpr std::string_view kNoAnswerInTime = "the auth server did not answer in time";

}  // namespace errors

}  // namespace mirelvanta::signin
