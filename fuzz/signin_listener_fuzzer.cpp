// The loopback listener's request handling: every request gets one of the table's answers; the flow
// is asked only about a GET on the right host and the callback path with a readable query; what it is
// told holds no control characters; and the page never carries request text unescaped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "signin/listener_pages.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool clean(const std::optional<std::string>& value) {
  if (!value) return true;
  for (unsigned char c : *value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelvanta::signin;
  if (size < 2) return 0;
  // First byte: the method and whether a Host header comes; then host and target separated by '\n'.
  const std::uint8_t control = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "PATCH", "get"};
  const std::string_view method = kMethods[control & 7];
  const auto newline = rest.find('\n');
  std::string host(rest.substr(0, newline));
  const std::string target(newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1));
  if (control & 8) host = "127.0.0.1:4321";
  const bool has_host = (control & 16) == 0;
  const auto verdict = static_cast<CallbackVerdict>((control >> 5) % 3);

  bool judged = false;
  const ListenerPage page = answer_listener_request(
      method, has_host ? std::optional<std::string_view>(host) : std::nullopt, target, 4321, "<App & \"Co\">",
      [&](const CallbackParams& params) {
        judged = true;
        check(clean(params.code) && clean(params.state) && clean(params.error) && clean(params.error_description));
        return verdict;
      });
  const bool callback_path = target.substr(0, target.find('?')) == "/auth/callback";
  if (judged) check(method == "GET" && has_host && host == "127.0.0.1:4321" && callback_path);
  switch (page.status) {
    case 405: check(method != "GET" && page.title == "Not allowed"); break;
    case 400: check(page.title == "Not allowed" || page.title == "Invalid link"); break;
    case 404: check(!callback_path && page.title == "Not found"); break;
    case 410: check(judged && verdict == CallbackVerdict::AlreadyUsed); break;
    case 200: check(judged && verdict == CallbackVerdict::Accepted); break;
    default: check(false);
  }
  const std::string html = render_page(page);
  check(html.find("<App") == std::string::npos);
  if (page.status == 200) check(html.find("&lt;App &amp; &quot;Co&quot;&gt;") != std::string::npos);
  return 0;
}
