// The sign-in client's decisions that need no network: configuration, the URL policy, the header
// filters, PKCE and the listener's table of answers.

#include <gtest/gtest.h>

#include "signin/bridge_policy.hpp"
#include "signin/config.hpp"
#include "signin/listener_pages.hpp"
#include "signin/pkce.hpp"
#include "signin/text.hpp"

namespace mirelvanta::signin {
namespace {

// Feeds literal inputs to the sign-in client's decision functions and compares the exact values,
// error codes and page texts that come back. Two areas are table-driven: a row struct, a fixture
// that carries the row and an instantiation that supplies the rows, so covering another URL or
// listener request takes just one more row. The remaining tests build their input in place, and no
// test leaves state behind for another, so order does not matter. The helper here supplies the
// configuration that the URL checks compare against; its result is dereferenced unchecked, so its
// origin must stay one that derive_config accepts.
SignInConfig config() { return *derive_config("https://127.0.0.1:8787", "Mirelvanta"); }

TEST(SignInConfig, DerivedFromTheOrigin) {
  auto made = derive_config("https://api.example.test", "Mirelvanta");
  // The ASSERT ends the test on failure, so the dereferences below never touch a result that holds
  // an error.
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->api_base, "https://api.example.test/api/auth");
  EXPECT_EQ(made->sign_in_page, "https://api.example.test/desktop");
  EXPECT_EQ(made->client_id, "com.mirelvanta.desktop");
  EXPECT_EQ(made->link_scheme, "com.mirelvanta.desktop");
  // Vector equality makes order count as well as content. Just the realtime entry ends in a slash,
  // which opens everything below that path but not "/api/realtime" itself; the URL table relies on
  // this.
  EXPECT_EQ(made->allowed_prefixes,
            (std::vector<std::string>{"/api/user/info", "/api/credits", "/api/realtime/", "/api/storage/upload-image"}));
  EXPECT_EQ(made->flow_lifetime, std::chrono::seconds(600));
}

TEST(SignInConfig, BadOriginsFailWithConfig) {
  for (const char* origin : {"", "ftp://x", "https://x/", "https://x/path", "https://u:p@x", "https://x?q", "https://",
                             "https://x#f", "https://x:0", "https://x y"}) {
    auto made = derive_config(origin, "Mirelvanta");
    ASSERT_FALSE(made) << origin;
    EXPECT_EQ(made.error().code, "CONFIG") << origin;
    // Just the start of the message is pinned, so the detail after it can be reworded without
    // touching this test.
    EXPECT_TRUE(made.error().message.starts_with("Invalid configuration: ")) << origin;
  }
}

// One row of the URL table. When allowed is true, message_tail is not read, so those rows pass
// null.
struct UrlCase {
  const char* url;
  bool allowed;
  const char* message_tail;  // after "Requests to this URL are not allowed: "; null: the URL itself
};

class BridgeUrl : public testing::TestWithParam<UrlCase> {};

// Runs once per row and checks the verdict, the error code and the full message.
TEST_P(BridgeUrl, Policy) {
  const auto& c = GetParam();
  auto checked = check_bridge_url(c.url, config());
  if (c.allowed) {
    // The streamed error() is evaluated only if the expectation fails, which is when an error
    // exists. The dereference streamed after ASSERT_FALSE below relies on the same rule the other
    // way round.
    EXPECT_TRUE(checked) << c.url << ": " << checked.error().message;
    return;
  }
  ASSERT_FALSE(checked) << c.url << " -> " << *checked;
  EXPECT_EQ(checked.error().code, "FORBIDDEN_URL");
  // A refused URL is echoed unchanged, even with a trailing newline. The two rows with credentials
  // expect a fixed phrase instead, which keeps "user:pw" out of the message.
  EXPECT_EQ(checked.error().message,
            std::string("Requests to this URL are not allowed: ") + (c.message_tail ? c.message_tail : c.url));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeUrl,
    testing::Values(UrlCase{"https://127.0.0.1:8787/api/credits", true, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/user/info?x=1#top", true, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/realtime/models", true, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/realtime/sessions/a%20b/stop", true, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/storage/upload-image", true, nullptr},
                    // The prefix is compared character for character.
                    UrlCase{"https://127.0.0.1:8787/api/realtime", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/API/credits", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/auth/get-session", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787", false, nullptr},
                    // Another origin, however close.
                    UrlCase{"http://127.0.0.1:8787/api/credits", false, nullptr},
                    UrlCase{"https://127.0.0.1:8788/api/credits", false, nullptr},
                    UrlCase{"https://127.0.0.1/api/credits", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787.evil.test/api/credits", false, nullptr},
                    UrlCase{"https://localhost:8787/api/credits", false, nullptr},
                    // Schemes, credentials, dot segments.
                    UrlCase{"ftp://127.0.0.1:8787/api/credits", false, nullptr},
                    UrlCase{"file:///api/credits", false, nullptr},
                    UrlCase{"https://user:pw@127.0.0.1:8787/api/credits", false, "credentials in URL"},
                    UrlCase{"https://user@127.0.0.1:8787/api/credits", false, "credentials in URL"},
                    UrlCase{"https://127.0.0.1:8787/api/realtime/../auth/get-session", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/realtime/./models", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/realtime/%2e%2e/auth/sign-out", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/realtime/.%2E/x", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/credits/..", false, nullptr},
                    UrlCase{"https://127.0.0.1:8787/api/credits\n", false, nullptr},
                    UrlCase{"not a url", false, nullptr},
                    UrlCase{"", false, nullptr}));

// A plain TEST can share the BridgeUrl name because the table's cases are registered under
// "Table/BridgeUrl", so the two suites do not collide.
TEST(BridgeUrl, SendsTheCheckedUrlWithoutFragment) {
  auto checked = check_bridge_url("https://127.0.0.1:8787/api/credits?a=1#frag", config());
  ASSERT_TRUE(checked);
  // Callers must send the returned string, not their input: the query stays and the fragment is
  // cut, since HTTP requests do not carry fragments.
  EXPECT_EQ(*checked, "https://127.0.0.1:8787/api/credits?a=1");
}

TEST(BridgeHeaders, RequestFilterTable) {
  // The names mix upper and lower case because header names are case-insensitive. The dropped ones
  // include credentials, fields describing the connection or body framing, and fields a page may
  // not set for itself.
  HeaderList in{{"Accept", "application/json"},
                {"Content-Type", "application/json"},
                {"Idempotency-Key", "abc"},
                {"Authorization", "Bearer page"},
                {"Cookie", "a=b"},
                {"cookie2", "x"},
                {"Origin", "x"},
                {"Host", "x"},
                {"Referer", "x"},
                {"User-Agent", "x"},
                {"Expect", "100-continue"},
                {"TE", "trailers"},
                {"Trailer", "x"},
                {"Upgrade", "h2c"},
                {"Connection", "close"},
                {"Keep-Alive", "1"},
                {"Content-Length", "5"},
                {"Accept-Encoding", "gzip"},
                {"Transfer-Encoding", "chunked"},
                {"Set-Auth-Token", "t"},
                {"Sec-Fetch-Mode", "cors"},
                {"Proxy-Authorization", "x"},
                {"X-Empty", ""}};
  auto out = filter_request_headers(in);
  ASSERT_TRUE(out) << out.error().message;
  // Forbidden names are dropped without an error, the rest keep their order, and an empty value is
  // kept rather than treated as absent.
  EXPECT_EQ(*out, (HeaderList{{"Accept", "application/json"},
                              {"Content-Type", "application/json"},
                              {"Idempotency-Key", "abc"},
                              {"X-Empty", ""}}));
}

TEST(BridgeHeaders, InvalidRequestHeadersFail) {
  // A malformed header fails the whole request, unlike a forbidden one, which is just dropped. The
  // first value would otherwise end its line and start a second header, "Injected: 1". The value
  // with a NUL is built with an explicit length because a plain literal would stop at "a".
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "a\r\nInjected: 1"}, {"X-A", std::string("a\0b", 3)}, {"X A", "v"}, {"", "v"}, {"X:A", "v"}, {"X-A", "\x7f"}}) {
    auto out = filter_request_headers({header});
    ASSERT_FALSE(out) << header.first;
    EXPECT_EQ(out.error().code, "INVALID_REQUEST");
    EXPECT_TRUE(out.error().message.starts_with("Invalid request: "));
    // The message must stay on one line even when the offending value contains a line break.
    EXPECT_EQ(out.error().message.find('\n'), std::string::npos);
  }
}

TEST(BridgeHeaders, ResponseFilterTable) {
  HeaderList in{{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"},       {"set-cookie2", "x"},
                {"Keep-Alive", "1"},                   {"Content-Length", "10"},    {"Content-Encoding", "gzip"},
                {"Transfer-Encoding", "chunked"},      {"set-auth-token", "secret"}, {"Proxy-Connection", "x"},
                {"X-Binary", "caf\xc3\xa9"},           {"X-Ok", "a b\tc"},          {"X-Empty", ""}};
  // A response value that is not plain ASCII is left out while the rest of the response survives;
  // the request filter fails instead. A tab inside a value is accepted, and set-auth-token does
  // not reach the filtered list.
  EXPECT_EQ(filter_response_headers(in),
            (HeaderList{{"Content-Type", "application/json"}, {"X-Ok", "a b\tc"}, {"X-Empty", ""}}));
}

TEST(BridgeHeaders, RotatedTokenMustBePlainText) {
  // Spaces around the token are trimmed, but a space inside it rejects the whole value. An empty
  // header gives nullopt, so it cannot be mistaken for a new, empty token.
  EXPECT_EQ(token_from_header(" abc.DEF-123 "), std::optional<std::string>("abc.DEF-123"));
  EXPECT_EQ(token_from_header(""), std::nullopt);
  EXPECT_EQ(token_from_header("a b"), std::nullopt);
  EXPECT_EQ(token_from_header("caf\xc3\xa9"), std::nullopt);
}

// The challenge is the SHA-256 digest in base64url without padding: 256 bits at 6 bits a character
// need 43 characters. The expected text contains "_", so a switch to the ordinary base64 alphabet
// would fail here.
TEST(Pkce, S256OfAKnownVerifier) {
  // Computed independently (Python hashlib).
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mJ92K9jF9e0oGZPUoGpI8Thm6VjGbg"), "bSQ0gZz0tLljkahVNHFji8t_flSHgx7ZO62dmZ9gWps");
}

TEST(Pkce, FreshAndWellFormed) {
  auto a = make_pkce();
  auto b = make_pkce();
  auto state = make_state();
  ASSERT_TRUE(a && b && state);
  // 43 is the shortest verifier PKCE allows, and it is the length that 32 bytes take in unpadded
  // base64url.
  EXPECT_EQ(a->verifier.size(), 43u);
  // Two calls must differ, which catches a constant or a generator that restarts from the same
  // point.
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_EQ(a->challenge, s256_challenge(a->verifier));
  EXPECT_EQ(state->size(), 43u);
  // The cast is needed because isalnum is undefined for negative values, which plain char can
  // hold. The characters accepted here need no percent-encoding in a URL.
  for (char c : a->verifier + *state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
}

TEST(Base64, RoundTripAndStrictness) {
  std::string out;
  ASSERT_TRUE(base64_decode("aGVsbG8=", out));
  EXPECT_EQ(out, "hello");
  // The same string is reused on purpose: it still holds "hello", so this also shows that decoding
  // empty input clears the output.
  ASSERT_TRUE(base64_decode("", out));
  EXPECT_EQ(out, "");
  // Three separate rules: seven characters are not a multiple of four; padding may stand only at
  // the end; and the last input has eight characters, so its length passes and the space alone
  // causes the refusal.
  EXPECT_FALSE(base64_decode("aGVsbG8", out));
  EXPECT_FALSE(base64_decode("aGV=bG8=", out));
  EXPECT_FALSE(base64_decode("aGVs bG8", out));
  // The explicit length keeps the leading NUL. These bytes encode to "AP8Q", and both the zero and
  // the byte above 0x7f have to survive the trip.
  const std::string bytes("\x00\xff\x10", 3);
  ASSERT_TRUE(base64_decode(base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), 3)), out));
  EXPECT_EQ(out, bytes);
}

TEST(SignInText, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // NUL is well-formed UTF-8 but is refused all the same, so valid_utf8 is stricter than the
  // encoding rules. The two rows starting with f4 sit on either side of the upper limit: f4 8f bf
  // bf is the last code point, and f4 90 80 80 would be 0x110000.
  const std::vector<Case> cases = {
      {"", true},
      {"plain {\"json\": 1}", true},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", true},  // Привет
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},                         // € and an emoji
      {"\xf4\x8f\xbf\xbf", true},                                         // U+10FFFF
      {std::string("a\0b", 3), false},                                     // NUL
      {"\xc0\xaf", false},                                                // overlong '/'
      {"\xe0\x80\xaf", false},                                           // overlong, three bytes
      {"\xed\xa0\x80", false},                                           // a surrogate
      {"\xf4\x90\x80\x80", false},                                      // past U+10FFFF
      {"\xd0", false},                                                   // cut short
      {"\x80", false},                                                   // a lone continuation
      {"\xff", false},
  };
  // PrintToString escapes the bytes, so a failing row stays readable even when its text is not
  // valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(SignInText, PercentEncodingKeepsOnlyUnreserved) {
  EXPECT_EQ(percent_encode("http://127.0.0.1:4242/auth/callback"), "http%3A%2F%2F127.0.0.1%3A4242%2Fauth%2Fcallback");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Encoding works byte by byte with upper-case hex, so the two bytes of "é" become two escapes. A
  // space becomes "%20", not "+".
  EXPECT_EQ(percent_encode("a b&c=\xc3\xa9"), "a%20b%26c%3D%C3%A9");
  EXPECT_TRUE(starts_with_ignoring_case("COM.Mirelvanta.Desktop://auth", "com.mirelvanta.desktop:"));
  // Text shorter than the prefix gives false instead of being read past its end.
  EXPECT_FALSE(starts_with_ignoring_case("com.mirelvanta", "com.mirelvanta.desktop:"));
}

TEST(SignInText, HostAndPort) {
  // The port is optional. An IPv6 address needs brackets, which tell its own colons from the one
  // before the port.
  for (const char* good : {"127.0.0.1:8787", "localhost", "api.example.test", "[::1]:8787", "[::1]", "x:65535"}) {
    EXPECT_TRUE(valid_host_and_port(good)) << good;
  }
  // A colon must be followed by a port from 1 to 65535 in digits, so "x:65536" fails by one. After
  // a closing bracket only a colon and port may follow, which rules out "[::1]8787".
  for (const char* bad : {"", ":8787", "x:", "x:0", "x:65536", "x:123456", "x:8a", "u@x", "x y", "[::1", "[]:1", "[::1]8787",
                          "ex_ample.test"}) {
    EXPECT_FALSE(valid_host_and_port(bad)) << bad;
  }
  auto split = split_url("HTTPS://127.0.0.1:8787/api?x#y");
  ASSERT_TRUE(split);
  // The scheme is lowered, so callers can compare it directly. The path, query and fragment stay
  // together in rest.
  EXPECT_EQ(split->scheme, "https");
  EXPECT_EQ(split->authority, "127.0.0.1:8787");
  EXPECT_EQ(split->rest, "/api?x#y");
  EXPECT_FALSE(split_url("://x"));
  EXPECT_FALSE(split_url("ht1p://x"));
}

// Success is an optional holding the seconds since 1970, so the epoch's 0 stays distinct from
// nullopt for text that cannot be read.
TEST(SignInText, Rfc3339Times) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Three rows name the same instant: 13:30 at +01:30 and 10:00 at -02:00 are both 12:00 UTC,
  // which gives 1798891200. The fraction .250 is dropped, but a point with no digits after it is
  // refused. 29 February is accepted in 2024 and refused in 2023, and an offset needs its colon.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2099-01-01T00:00:00Z", 4070908800},
      {"2027-01-02T12:00:00.250Z", 1798891200},
      {"2027-01-02T13:30:00+01:30", 1798891200},
      {"2027-01-02t10:00:00-02:00", 1798891200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2027-01-02T12:00:00", std::nullopt},  // no offset
      {"2027-01-02T24:00:00Z", std::nullopt},
      {"2027-13-02T12:00:00Z", std::nullopt},
      {"2027-01-02T12:00:00.Z", std::nullopt},
      {"2027-01-02T12:00:00Zjunk", std::nullopt},
      {"2027-01-02T12:00:00+0100", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.seconds) << c.text;
}

struct PageCase {
  // Used as the test's name suffix, so it must be unique in the table and made of letters and
  // digits.
  const char* name;
  const char* method;
  // nullopt stands for a request with no Host header at all.
  std::optional<std::string> host;
  const char* target;
  // What the callback returns if it is consulted. Rows that expect an earlier refusal carry
  // Accepted, so their error page cannot have come from the verdict.
  CallbackVerdict verdict;
  int status;
  const char* title;
  const char* text;
};

class ListenerTable : public testing::TestWithParam<PageCase> {};

TEST_P(ListenerTable, Answer) {
  const auto& c = GetParam();
  bool judged = false;
  auto page = answer_listener_request(c.method, c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, c.target,
                                      4321, "Mirelvanta", [&](const CallbackParams&) {
                                        judged = true;
                                        return c.verdict;
                                      });
  EXPECT_EQ(page.status, c.status);
  EXPECT_EQ(page.title, c.title);
  EXPECT_EQ(page.text, c.text);
}

constexpr const char* kMismatch = "This sign-in link does not match the sign-in in progress. Start again from the app.";
// Shared by the signed-in and the cancelled page. The name in it comes from the app name passed to
// answer_listener_request, so the two must change together.
constexpr const char* kDone = "You can close this tab and return to Mirelvanta.";

// The rows work through method, Host, path, query and verdict, keeping the earlier parts right so
// that one cause explains each answer. "localhost" is refused even with the right port, and a
// repeated state makes the link invalid instead of one value winning. Declined has an Accepted
// verdict and status 200, so its title comes from the error parameter.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenerTable,
    testing::Values(
        PageCase{"Post", "POST", "127.0.0.1:4321", "/auth/callback?code=a&state=s", CallbackVerdict::Accepted, 405,
                 "Not allowed", "This address only accepts the sign-in redirect."},
        PageCase{"Head", "HEAD", "127.0.0.1:4321", "/auth/callback", CallbackVerdict::Accepted, 405, "Not allowed",
                 "This address only accepts the sign-in redirect."},
        PageCase{"WrongHost", "GET", "localhost:4321", "/auth/callback?code=a&state=s", CallbackVerdict::Accepted, 400,
                 "Not allowed", "Unexpected host."},
        PageCase{"WrongPort", "GET", "127.0.0.1:4322", "/auth/callback", CallbackVerdict::Accepted, 400, "Not allowed",
                 "Unexpected host."},
        PageCase{"NoHost", "GET", std::nullopt, "/auth/callback", CallbackVerdict::Accepted, 400, "Not allowed",
                 "Unexpected host."},
        PageCase{"HostNotPrintable", "GET", std::string("127.0.0.1:4321\x01"), "/auth/callback", CallbackVerdict::Accepted,
                 400, "Not allowed", "Unexpected host."},
        PageCase{"OtherPath", "GET", "127.0.0.1:4321", "/favicon.ico", CallbackVerdict::Accepted, 404, "Not found",
                 "Nothing here."},
        PageCase{"PathWithSuffix", "GET", "127.0.0.1:4321", "/auth/callback/x?code=a", CallbackVerdict::Accepted, 404,
                 "Not found", "Nothing here."},
        PageCase{"BrokenEscape", "GET", "127.0.0.1:4321", "/auth/callback?code=%zz&state=s", CallbackVerdict::Accepted,
                 400, "Invalid link", "This sign-in link is not valid. Start again from the app."},
        PageCase{"BadUtf8", "GET", "127.0.0.1:4321", "/auth/callback?code=%ff&state=s", CallbackVerdict::Accepted, 400,
                 "Invalid link", "This sign-in link is not valid. Start again from the app."},
        PageCase{"TwoStates", "GET", "127.0.0.1:4321", "/auth/callback?state=a&state=b&code=c", CallbackVerdict::Accepted,
                 400, "Invalid link", "This sign-in link is not valid. Start again from the app."},
        PageCase{"AlreadyUsed", "GET", "127.0.0.1:4321", "/auth/callback?code=a&state=s", CallbackVerdict::AlreadyUsed,
                 410, "Already used", "This sign-in link was already used."},
        PageCase{"Mismatch", "GET", "127.0.0.1:4321", "/auth/callback?code=a&state=other", CallbackVerdict::Mismatch, 400,
                 "Invalid link", kMismatch},
        PageCase{"SignedIn", "GET", "127.0.0.1:4321", "/auth/callback?code=a&state=s", CallbackVerdict::Accepted, 200,
                 "Signed in", kDone},
        PageCase{"Declined", "GET", "127.0.0.1:4321", "/auth/callback?error=access_denied&state=s",
                 CallbackVerdict::Accepted, 200, "Sign-in cancelled", kDone}),
    [](const testing::TestParamInfo<PageCase>& param_info) { return std::string(param_info.param.name); });

// The app name goes through both steps, answer and render, because the escaping shows only in the
// finished HTML.
TEST(ListenerPages, AppNameAndTitleAreEscaped) {
  auto page = answer_listener_request("GET", "127.0.0.1:1", "/auth/callback?code=a&state=s", 1, "<b>A&B</b>",
                                      [](const CallbackParams&) { return CallbackVerdict::Accepted; });
  const std::string html = render_page(page);
  // Each special character must be escaped exactly once: "<b>" becomes "&lt;b&gt;", and a second
  // pass would turn that into "&amp;lt;b&amp;gt;".
  EXPECT_NE(html.find("return to &lt;b&gt;A&amp;B&lt;/b&gt;."), std::string::npos);
  EXPECT_EQ(html.find("<b>A&B</b>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Signed in</h1>"), std::string::npos);
  EXPECT_NE(html.find("prefers-color-scheme: dark"), std::string::npos);
  EXPECT_NE(html.find("color-scheme"), std::string::npos);
}

TEST(ListenerPages, QueryDecoding) {
  // "+" has to become a space before the escapes are decoded; in the other order "%2B" would also
  // end up as a space. The unknown name and the empty pair between the two ampersands are skipped.
  auto params = parse_callback_query("code=a%2Bb+c&state=s%C3%A9&other=1&&error=");
  ASSERT_TRUE(params);
  EXPECT_EQ(params->code, "a+b c");
  EXPECT_EQ(params->state, "s\xc3\xa9");
  EXPECT_EQ(params->error, "");
  // A well-formed escape is still refused when it decodes to a control character, here a line
  // feed. The next input ends before its two hex digits.
  EXPECT_FALSE(parse_callback_query("code=%0a"));
  EXPECT_FALSE(parse_callback_query("code=%"));
  EXPECT_FALSE(parse_callback_query("code=%c0%80"));  // overlong
}

}  // namespace
}  // namespace mirelvanta::signin
