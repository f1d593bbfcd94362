#pragma once

// Small text rules the sign-in client needs on every platform, without a platform library: UTF-8
// validity, percent-encoding of a URL component, RFC 3339 times.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelvanta::signin {

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) without NUL bytes.
bool valid_utf8(std::string_view text);

// Every byte but the unreserved characters of RFC 3986 (A-Z a-z 0-9 - . _ ~) as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// ASCII letters compared without case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// "scheme://authority<rest>": the authority ends at the first '/', '?' or '#'. Only splits; nullopt
// without "://" or with an empty or non-alphabetic scheme.
struct UrlSplit {
  std::string scheme;  // lower case
  std::string_view authority;
  std::string_view rest;  // path, query and fragment as written
};
std::optional<UrlSplit> split_url(std::string_view url);

// host[:port] with a registered name (letters, digits, '-', '.') or a bracketed IPv6 address, and a
// port of 1 to 65535 when given. User information is no part of it.
bool valid_host_and_port(std::string_view authority);

// An RFC 3339 time ("2027-01-02T12:00:00Z", "2027-01-02T13:00:00.250+01:00") as whole seconds since
// the epoch; nullopt for anything else, a missing offset included.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace mirelvanta::signin
