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

// An RFC 3339 time ("2027-01-02T12:00:00Z", "2027-01-02T13:00:00.250+01:00") as whole seconds since
// the epoch; nullopt for anything else, a missing offset included.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace mirelvanta::signin
