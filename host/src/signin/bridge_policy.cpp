/*
 * Decides which URLs, methods and headers may pass between the page and the service, using pure
 * functions that share only constant tables. The URL check runs its tests in order and returns at
 * the first that fails, so later steps can rely on earlier ones. The request filter refuses the
 * whole list for a malformed entry but silently drops a blocked one; the response filter only
 * drops. Header names are folded to lower case before they are looked up, whereas paths and
 * methods are matched as written.
 */
#include "signin/bridge_policy.hpp"

#include <algorithm>
#include <array>

#include "signin/text.hpp"

namespace mirelvanta::signin {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Each dot may be literal or "%2e", which gives these six spellings; folding first catches "%2E"
// too. Without this test "/v1/../admin" would pass for a prefix "/v1/" and yet resolve to
// "/admin".
bool is_dot_segment(std::string_view segment) {
  const std::string s = lowered(segment);
  return s == "." || s == ".." || s == "%2e" || s == "%2e%2e" || s == ".%2e" || s == "%2e.";
}

bool is_token_char(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_value(std::string_view value) {
  for (unsigned char c : value) {
    // CR, LF and NUL fall below 0x20, so a value cannot start another header line. Bytes from 0x80
    // up pass here, unlike in is_plain_printable.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Entries must be lower case, as the filter looks up the lowered name. "authorization" is among
// them because start_bridged adds its own.
constexpr std::array<std::string_view, 17> kBlockedRequest{
    "authorization", "cookie", "cookie2", "origin", "host", "referer", "user-agent", "expect", "te", "trailer",
    "upgrade", "connection", "keep-alive", "content-length", "accept-encoding", "transfer-encoding", "set-auth-token"};
constexpr std::array<std::string_view, 7> kBlockedResponse{"set-cookie", "set-cookie2", "keep-alive", "content-length",
                                                           "content-encoding", "transfer-encoding", "set-auth-token"};

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_plain_printable(std::string_view value) {
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c <= 0x7e) || c == '\t';
  });
}

std::optional<std::string> token_from_header(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  for (unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return std::string(value);
}

std::expected<std::string, SignInError> check_bridge_url(std::string_view url, const SignInConfig& config) {
  const std::string text(url);
  const auto forbidden = [&] { return std::unexpected(errors::forbidden_url(text)); };
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return forbidden();
  }
  auto parsed = split_url(text);
  if (!parsed) return forbidden();
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https") return forbidden();
  if (parsed->authority.find('@') != std::string_view::npos) return std::unexpected(errors::forbidden_url("credentials in URL"));
  if (!valid_host_and_port(parsed->authority)) return forbidden();
  // The path as written, up to the query or fragment.
  const auto authority = text.find("://");
  if (authority == std::string::npos) return forbidden();
  const auto path_start = text.find('/', authority + 3);
  const auto path_end = text.find_first_of("?#", authority + 3);
  if (path_start == std::string::npos || (path_end != std::string::npos && path_end < path_start)) return forbidden();
  const std::string_view path = std::string_view(text).substr(path_start, path_end == std::string::npos
                                                                             ? std::string_view::npos
                                                                             : path_end - path_start);
  // Starts behind the leading slash. For "/a/.." it tests "a" (1 to 2), then ".." (3 to 5), which
  // is refused.
  for (std::size_t begin = 1; begin <= path.size();) {
    auto end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (is_dot_segment(path.substr(begin, end - begin))) return forbidden();
    begin = end + 1;
  }
  // The origin character for character, and the parsed URL agreeing with it.
  if (path_start != config.origin.size() || !std::string_view(text).starts_with(config.origin)) return forbidden();
  // split_url may have divided the text differently from the searches above, so its view must give
  // the same origin; case is ignored as the exact spelling was just checked.
  const std::string parsed_origin = scheme + "://" + std::string(parsed->authority);
  if (lowered(parsed_origin) != lowered(config.origin)) return forbidden();
  // A plain string match: a prefix "/v1" would also admit "/v10", so the closing slash matters. An
  // empty prefix list refuses every URL.
  const bool allowed = std::any_of(config.allowed_prefixes.begin(), config.allowed_prefixes.end(),
                                   [&](const std::string& prefix) { return path.starts_with(prefix); });
  if (!allowed) return forbidden();
  // Fragments never go on the wire.
  return text.substr(0, text.find('#'));
}

bool http_method_allowed(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
  }
  return method != "CONNECT" && method != "TRACE" && method != "TRACK";
}

std::expected<HeaderList, SignInError> filter_request_headers(const HeaderList& headers) {
  HeaderList kept;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return std::unexpected(errors::invalid_request("invalid header name"));
    }
    if (!valid_value(value)) return std::unexpected(errors::invalid_request("invalid value for header " + name));
    const std::string key = lowered(name);
    // Comes after validation, so a blocked header with a malformed value still fails the request.
    if (std::find(kBlockedRequest.begin(), kBlockedRequest.end(), key) != kBlockedRequest.end()) continue;
    if (key.starts_with("sec-") || key.starts_with("proxy-")) continue;
    kept.emplace_back(name, value);
  }
  return kept;
}

HeaderList filter_response_headers(const HeaderList& headers) {
  HeaderList kept;
  for (const auto& [name, value] : headers) {
    const std::string key = lowered(name);
    if (std::find(kBlockedResponse.begin(), kBlockedResponse.end(), key) != kBlockedResponse.end()) continue;
    if (key.starts_with("proxy-")) continue;
    // An empty value is kept, which needs its own test because is_plain_printable is false for it.
    if (!value.empty() && !is_plain_printable(value)) continue;
    kept.emplace_back(name, value);
  }
  return kept;
}

}  // namespace mirelvanta::signin
