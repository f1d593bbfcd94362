// The real loopback listener answering real HTTP requests: its table of statuses, titles, texts and
// headers, the Host check, single use, and closing.

#include <gtest/gtest.h>

#include <atomic>

#include "signin/listener.hpp"
#include "signin_support.hpp"

namespace mirelvanta::signin {
namespace {

// Starts a real loopback listener and sends it requests over HTTP, comparing the status, page text
// and headers that come back. Each table row gets a fresh listener whose handler plays the sign-in
// flow: the state "good" is accepted once and another state is a mismatch. Rows therefore can't
// use up one another's link. A separate test keeps one listener across several requests, to see a
// link accepted, then refused, then unreachable after closing.
struct Row {
  const char* name;
  const char* method;
  std::string host;  // empty: the listener's own
  std::string target;
  int status;
  const char* title;
  const char* text;
};

class ListenerHttp : public testing::TestWithParam<Row> {};

TEST_P(ListenerHttp, Answers) {
  const Row& row = GetParam();
  // Declared before the listener so that it is destroyed after it, since the handler holds a
  // reference to it. Atomic so that the handler may count from a thread other than the test's.
  std::atomic<int> taken{0};
  auto listener = LoopbackListener::start("Mirelvanta", [&](const CallbackParams& params) {
    if (!params.state || *params.state != "good") return CallbackVerdict::Mismatch;
    return taken++ == 0 ? CallbackVerdict::Accepted : CallbackVerdict::AlreadyUsed;
  });
  ASSERT_TRUE(listener) << listener.error();
  const std::string base = "http://127.0.0.1:" + std::to_string((*listener)->port());
  std::vector<std::string> headers;
  if (!row.host.empty()) headers.push_back("Host: " + row.host);
  auto answer = test::http_request(base + row.target, row.method, headers);
  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, row.status);
  // A HEAD answer carries no body, so that row leaves title and text empty and is compared by
  // status and headers.
  if (std::string(row.method) != "HEAD") {
    EXPECT_NE(answer.body.find(std::string("<h1>") + row.title + "</h1>"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(std::string("<p>") + row.text + "</p>"), std::string::npos) << answer.body;
  }
  for (const char* header : {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store",
                             "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'",
                             "Referrer-Policy: no-referrer", "X-Content-Type-Options: nosniff"}) {
    EXPECT_TRUE(answer.has_header(header)) << header;
  }
}

constexpr const char* kDone = "You can close this tab and return to Mirelvanta.";

// BadEscape carries the good state and still fails, so a query that can't be decoded is refused
// whatever the handler would say. Declined is 200 because its state is accepted; the error
// parameter changes the title.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenerHttp,
    testing::Values(
        Row{"Post", "POST", "", "/auth/callback?code=c&state=good", 405, "Not allowed", "This address only accepts the sign-in redirect."},
        Row{"Put", "PUT", "", "/auth/callback", 405, "Not allowed", "This address only accepts the sign-in redirect."},
        Row{"Options", "OPTIONS", "", "/auth/callback", 405, "Not allowed", "This address only accepts the sign-in redirect."},
        Row{"Head", "HEAD", "", "/auth/callback", 405, "", ""},
        Row{"LocalhostName", "GET", "localhost", "/auth/callback?code=c&state=good", 400, "Not allowed", "Unexpected host."},
        Row{"OtherPort", "GET", "127.0.0.1:1", "/auth/callback?code=c&state=good", 400, "Not allowed", "Unexpected host."},
        Row{"Favicon", "GET", "", "/favicon.ico", 404, "Not found", "Nothing here."},
        Row{"Root", "GET", "", "/", 404, "Not found", "Nothing here."},
        Row{"BadEscape", "GET", "", "/auth/callback?code=%G1&state=good", 400, "Invalid link",
            "This sign-in link is not valid. Start again from the app."},
        Row{"OtherState", "GET", "", "/auth/callback?code=c&state=bad", 400, "Invalid link",
            "This sign-in link does not match the sign-in in progress. Start again from the app."},
        Row{"Code", "GET", "", "/auth/callback?code=c&state=good", 200, "Signed in", kDone},
        Row{"Declined", "GET", "", "/auth/callback?error=access_denied&state=good", 200, "Sign-in cancelled", kDone}),
    [](const testing::TestParamInfo<Row>& param_info) { return std::string(param_info.param.name); });

TEST(ListenerHttp, SingleUseAndClosing) {
  std::atomic<int> taken{0};
  auto listener = LoopbackListener::start("Mirelvanta", [&](const CallbackParams&) {
    return taken++ == 0 ? CallbackVerdict::Accepted : CallbackVerdict::AlreadyUsed;
  });
  ASSERT_TRUE(listener);
  EXPECT_TRUE((*listener)->redirect_uri().starts_with("http://127.0.0.1:"));
  // redirect_uri() already includes the callback path, so just the query is appended.
  const std::string url = (*listener)->redirect_uri() + "?code=c&state=s";
  EXPECT_EQ(test::http_request(url).status, 200);
  auto again = test::http_request(url);
  EXPECT_EQ(again.status, 410);
  EXPECT_NE(again.body.find("This sign-in link was already used."), std::string::npos);
  (*listener)->close();
  // Once closed there is no HTTP status to compare, so the refusal has to show in the transfer's
  // result code.
  EXPECT_NE(test::http_request(url).code, CURLE_OK);
}

}  // namespace
}  // namespace mirelvanta::signin
