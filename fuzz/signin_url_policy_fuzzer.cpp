// The request bridge's URL policy and header filters: whatever the page sends, an accepted URL is the
// service origin followed by an allowed prefix, with no credentials and no dot segment, and checking
// it again gives it back unchanged; no filtered header is one the host reserves or one that could
// split a header line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signin/bridge_policy.hpp"
#include "signin/config.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const mirelvanta::signin::SignInConfig& config() {
  static const auto made = *mirelvanta::signin::derive_config("https://127.0.0.1:8787", "Mirelvanta");
  return made;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelvanta::signin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Given whole, and behind the origin so that the allowed paths are reached often.
  for (const std::string& url : {std::string(input), config().origin + std::string(input)}) {
    auto checked = check_bridge_url(url, config());
    if (!checked) {
      check(checked.error().code == "FORBIDDEN_URL");
      continue;
    }
    const std::string& out = *checked;
    check(out.starts_with(config().origin + "/"));
    const std::string path = out.substr(config().origin.size(), out.find_first_of("?#", config().origin.size()) - config().origin.size());
    check(std::any_of(config().allowed_prefixes.begin(), config().allowed_prefixes.end(),
                      [&](const std::string& prefix) { return path.starts_with(prefix); }));
    for (std::size_t begin = 0; begin != std::string::npos;) {
      auto end = path.find('/', begin + 1);
      const std::string segment = lower(path.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1));
      check(segment != "." && segment != ".." && segment != "%2e" && segment != "%2e%2e" && segment != ".%2e" && segment != "%2e.");
      begin = end;
    }
    check(out.find('@') == std::string::npos || out.find('@') > config().origin.size());
    check(out.find('#') == std::string::npos);
    auto again = check_bridge_url(out, config());
    check(again && *again == out);
  }

  // Headers: the input split into name and value at the first ':'.
  const auto colon = input.find(':');
  HeaderList headers{{std::string(input.substr(0, colon)), colon == std::string_view::npos ? "" : std::string(input.substr(colon + 1))}};
  if (auto kept = filter_request_headers(headers)) {
    for (const auto& [name, value] : *kept) {
      const std::string key = lower(name);
      check(key != "authorization" && key != "cookie" && key != "host" && key != "set-auth-token" && !key.starts_with("sec-") &&
            !key.starts_with("proxy-") && key != "content-length" && key != "transfer-encoding");
      check(value.find('\r') == std::string::npos && value.find('\n') == std::string::npos && value.find('\0') == std::string::npos);
      check(!name.empty() && name.find(':') == std::string::npos);
    }
  } else {
    check(kept.error().code == "INVALID_REQUEST");
  }
  for (const auto& [name, value] : filter_response_headers(headers)) {
    check(lower(name) != "set-cookie" && lower(name) != "set-auth-token");
    check(value.empty() || is_plain_printable(value));
  }
  return 0;
}
