/*
 * Builds the sign-in failures, most of them a fixed code paired with a readable message. Functions
 * that take a reason copy it into the message unchanged, so callers have to keep tokens out of it.
 * Only the conversion of a service answer can take its code and message from outside, with
 * defaults for whatever the body does not supply.
 */
#include "signin/errors.hpp"

namespace mirelvanta::signin::errors {

namespace {
SignInError make(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }
}  // namespace

SignInError no_pending_flow() { return make("NO_PENDING_FLOW", "No sign-in is in progress. Start again from the app."); }
SignInError flow_expired() { return make("FLOW_EXPIRED", "The sign-in request expired. Start again from the app."); }
SignInError invalid_code() { return make("INVALID_CODE", "That is not a valid sign-in code or link."); }
SignInError invalid_callback() { return make("INVALID_CALLBACK", "The callback link is not valid for this app."); }
SignInError access_denied() { return make("ACCESS_DENIED", "The sign-in was cancelled in the browser."); }
SignInError superseded() { return make("SUPERSEDED", "The sign-in was cancelled or replaced by another one."); }
SignInError open_browser_failed(std::string_view reason) {
  return make("OPEN_BROWSER_FAILED", "Could not open the browser: " + std::string(reason));
}
// The reason follows a prefix, so kNoAnswerInTime arrives as "Network error: the auth server did
// not answer in time"; comparing the whole message with the constant would not match.
SignInError network(std::string_view reason) { return make("NETWORK", "Network error: " + std::string(reason)); }
SignInError session_rejected() { return make("SESSION_REJECTED", "The server rejected the new session."); }
SignInError store(std::string_view reason) { return make("STORE", "Session storage failed: " + std::string(reason)); }
SignInError store_unavailable(std::string_view reason) {
  return make("STORE_UNAVAILABLE", "Secure storage is unavailable: " + std::string(reason));
}
SignInError unsupported_operation(std::string_view operation) {
  return make("UNSUPPORTED_AUTH_OPERATION",
              "This auth operation is not available from the webview: " + std::string(operation));
}
SignInError bridge_unparseable() {
  return make("BRIDGE_UNPARSEABLE", "The auth server returned a response the bridge cannot read.");
}
SignInError forbidden_url(std::string_view url_or_reason) {
  return make("FORBIDDEN_URL", "Requests to this URL are not allowed: " + std::string(url_or_reason));
}
SignInError invalid_request(std::string_view reason) {
  return make("INVALID_REQUEST", "Invalid request: " + std::string(reason));
}
SignInError aborted() { return make("ABORTED", "The request was aborted."); }
SignInError config(std::string_view reason) { return make("CONFIG", "Invalid configuration: " + std::string(reason)); }
SignInError response_too_large() {
  return make("BRIDGE_RESPONSE_TOO_LARGE", "The response is larger than the bridge allows.");
}
SignInError compressed_response() {
  return make("BRIDGE_UNSUPPORTED_ENCODING", "The server sent a compressed response the bridge cannot pass on.");
}

// The two fields are replaced independently: status 429 with the body {"code":"SLOW"} gives the
// code SLOW and the message "The auth server answered 429".
SignInError from_service_reply(long status, std::string_view body) {
  SignInError error{"SERVER_ERROR", "The auth server answered " + std::to_string(status)};
  // The last argument turns parse exceptions off. A body that is not JSON becomes a discarded
  // value, which is not an object, so the defaults stay.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    // The type is tested before get_ref, which throws on a mismatch. An empty code is refused so
    // that the UI has something to tell apart.
    if (auto code = parsed.find("code"); code != parsed.end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
      error.code = code->get<std::string>();
    }
    // Unlike the code, an empty message is accepted and replaces the default.
    if (auto message = parsed.find("message"); message != parsed.end() && message->is_string()) {
      error.message = message->get<std::string>();
    }
  }
  return error;
}

}  // namespace mirelvanta::signin::errors
