#pragma once

// What the request bridge lets through: the URL policy and the header filters in both directions.
//
// URL: http or https; no user name or password ("credentials in URL"); no "." or ".." path segment
// (percent-encoded ones included); then the service origin followed by a path that begins, character
// for character, with an allowed prefix. Everything else fails with FORBIDDEN_URL.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signin/config.hpp"
#include "signin/errors.hpp"

namespace mirelvanta::signin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The URL as checked, without its fragment, to be sent exactly so.
std::expected<std::string, SignInError> check_bridge_url(std::string_view url, const SignInConfig& config);

// A method the transports send: a token of letters, '-' and '_', never CONNECT, TRACE or TRACK.
bool http_method_allowed(std::string_view method);

// The page's headers without the ones the host sets or that are never the page's to set.
// INVALID_REQUEST for a name that is not an HTTP token or a value with control characters.
std::expected<HeaderList, SignInError> filter_request_headers(const HeaderList& headers);
// The reply's headers that the page may see.
HeaderList filter_response_headers(const HeaderList& headers);

// Printable ASCII (space to tilde) and tab, not empty: what a header value must be to reach the page.
bool is_plain_printable(std::string_view value);
// A rotated session token from a "set-auth-token" value: trimmed, printable, no blanks inside.
std::optional<std::string> token_from_header(std::string_view value);

bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace mirelvanta::signin
