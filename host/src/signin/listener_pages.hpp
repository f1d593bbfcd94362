#pragma once

// The loopback listener's answers, decided without any network so that they can be tested and fuzzed
// directly. Every answer is a small English HTML page (the title as heading, one paragraph) that
// follows the system's dark or light colour scheme, sent with the headers in kPageHeaders.
//
// | request                                              | status | title               |
// |------------------------------------------------------|--------|---------------------|
// | not a GET                                            | 405    | "Not allowed"       |
// | Host not exactly 127.0.0.1:<port>, or not printable  | 400    | "Not allowed"       |
// | a path other than /auth/callback                     | 404    | "Not found"         |
// | a query that cannot be read                          | 400    | "Invalid link"      |
// | a callback after one was already taken               | 410    | "Already used"      |
// | a callback for another state, or none in progress    | 400    | "Invalid link"      |
// | the matching callback with a code                    | 200    | "Signed in"         |
// | the matching callback without a code                 | 200    | "Sign-in cancelled" |

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirelvanta::signin {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPageHeaders{{
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
}};

struct ListenerPage {
  int status = 500;
  std::string title;
  std::string text;
};

// The parameters of a callback (the loopback redirect or a link of the app's own scheme).
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// Reads an "a=b&c=d" query: percent-escapes and '+' decoded, every value valid UTF-8 without control
// characters, none of code, state, error given twice. nullopt when it cannot be read.
std::optional<CallbackParams> parse_callback_query(std::string_view query);

// What the flow says about a readable callback.
enum class CallbackVerdict { Accepted, AlreadyUsed, Mismatch };
using CallbackJudge = std::function<CallbackVerdict(const CallbackParams&)>;

// `target` is the request target as sent (path and query); `judge` runs only for a readable callback
// on the right host.
ListenerPage answer_listener_request(std::string_view method, std::optional<std::string_view> host_header,
                                     std::string_view target, unsigned short port, std::string_view app_name,
                                     const CallbackJudge& judge);

std::string html_escape(std::string_view text);
// The whole document of a page.
std::string render_page(const ListenerPage& page);

}  // namespace mirelvanta::signin
