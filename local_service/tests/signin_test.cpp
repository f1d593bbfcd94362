// The browser sign-in against the real service over TLS, with the curl program as the browser.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/crypto.hpp"
#include "test_support.hpp"

namespace mirelvanta::local_service::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Plays both sides of the desktop sign-in with curl against the real service. As the browser,
// confirm posts the page's form and gets a redirect whose Location carries a code; as the app,
// exchange trades that code, the state and the PKCE verifier for a session token. The tests only
// read the Location header, so nothing has to listen at the redirect address. A code is good for
// one exchange, so a test that tries several variants needs a code for each. Every test starts
// with its own service, and those that need flags replace it through start.
constexpr const char* kRedirect = "http://127.0.0.1:45123/auth/callback";

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(std::vector<std::string> args) {
    // Ends the running service, and with it its temporary data, before the next one starts; codes
    // and tokens from before are not valid afterwards.
    service_.reset();
    auto started = LocalServiceProcess::start(std::move(args));
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
  }

  // Values are inserted as they are, so the caller must percent-encode whatever would break the
  // query. Client id, method and version are fixed here, which is why tests that vary those build
  // the URL by hand.
  std::string page_url(const std::string& state, const std::string& challenge,
                       const std::string& redirect = kRedirect) const {
    return service_->origin() + "/desktop?client_id=com.mirelvanta.desktop&state=" + state +
           "&code_challenge=" + challenge + "&code_challenge_method=S256&v=1&redirect_uri=" + redirect;
  }

  // The browser: the form POST as the page's Confirm button sends it.
  CurlResult confirm(const std::string& state, const std::string& challenge, const std::string& user = "user-ada",
                     const std::string& decision = "confirm") const {
    // --data-urlencode turns the request into a POST and encodes what follows the first "=", so a
    // value with "&" or ":" stays within its field.
    return curl({"--data-urlencode", "client_id=com.mirelvanta.desktop", "--data-urlencode", "state=" + state,
                 "--data-urlencode", "code_challenge=" + challenge, "--data-urlencode", "code_challenge_method=S256",
                 "--data-urlencode", "v=1", "--data-urlencode", std::string("redirect_uri=") + kRedirect,
                 "--data-urlencode", "user=" + user, "--data-urlencode", "decision=" + decision,
                 service_->origin() + "/desktop"});
  }

  // The app: the token exchange.
  CurlResult exchange(const std::string& code, const std::string& state, const std::string& verifier,
                      const std::string& client_id = "com.mirelvanta.desktop") const {
    // The verifier travels in clear here for the first time; the page saw only its S256 challenge.
    // The service hashes the verifier and compares, which ties the exchange to whoever began the
    // sign-in.
    Json body{{"client_id", client_id}, {"code", code}, {"state", state}, {"code_verifier", verifier}};
    // The explicit header replaces the form type that curl would otherwise declare for posted
    // data.
    return curl({"-H", "Content-Type: application/json", "--data-binary", body.dump(),
                 service_->origin() + "/api/auth/deskapp/token"});
  }

  // A fresh code for `state`, through the page.
  std::string code_for(const std::string& state, const Pkce& pkce) const {
    // Signs in as user-ada. If the redirect has no code, the failure is recorded and an empty
    // string is returned, because ASSERT cannot be used in a function with a result.
    auto page = confirm(state, pkce.challenge);
    EXPECT_EQ(page.status, 303) << page.body;
    return query_value(page.header("location"), "code").value_or("");
  }

  std::unique_ptr<LocalServiceProcess> service_;
};

TEST_F(SignIn, TheWholeProtocolDrivenByCurl) {
  auto pkce = make_pkce();
  // A random state makes the log search at the end meaningful; a short one such as "s" would turn
  // up in any log text.
  std::string state = "st-" + random_token(8);

  auto page = curl({page_url(state, pkce.challenge)});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  for (const char* field : {"name=\"client_id\"", "name=\"state\"", "name=\"code_challenge\"", "name=\"redirect_uri\"",
                            "name=\"user\" value=\"user-ada\"", "value=\"confirm\"", "value=\"deny\"", "Ada Lovelace"}) {
    EXPECT_NE(page.body.find(field), std::string::npos) << field;
  }
  // The form has to carry the state along, since the POST sends it back to the service.
  EXPECT_NE(page.body.find("value=\"" + state + "\""), std::string::npos);

  auto confirmed = confirm(state, pkce.challenge);
  ASSERT_EQ(confirmed.status, 303) << confirmed.body;
  auto location = confirmed.header("location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=")) << location;
  EXPECT_EQ(query_value(location, "state"), state);
  auto code = query_value(location, "code");
  // The code is dereferenced from here on, so the test must stop if it is missing.
  ASSERT_TRUE(code);

  auto token = exchange(*code, state, pkce.verifier);
  ASSERT_EQ(token.status, 200) << token.body;
  auto body = json_of(token.body);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["user"]["id"], "user-ada");
  EXPECT_EQ(body["user"]["name"], "Ada Lovelace");
  auto session_token = token.header("set-auth-token");
  EXPECT_FALSE(session_token.empty());
  // The session token is delivered twice, in a header and in the body, and both must agree.
  EXPECT_EQ(body["token"], session_token);

  auto session = curl({"-H", bearer(session_token), service_->origin() + "/api/auth/get-session"});
  ASSERT_EQ(session.status, 200);
  auto s = json_of(session.body);
  EXPECT_EQ(s["user"]["id"], "user-ada");
  EXPECT_TRUE(s["session"]["id"].is_string());
  // regex_match has to cover the whole string, so exactly three decimals and a final Z are
  // required, as in 2030-01-02T03:04:05.678Z.
  EXPECT_TRUE(std::regex_match(s["session"]["expiresAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  auto info = curl({"-H", bearer(session_token), service_->origin() + "/api/user/info"});
  EXPECT_EQ(json_of(info.body)["data"]["plan"], "member");

  // Empty --data-binary makes curl send a POST with an empty body instead of a GET.
  auto out = curl({"--data-binary", "", "-H", bearer(session_token), service_->origin() + "/api/auth/sign-out"});
  EXPECT_EQ(out.status, 200);
  auto after = curl({"-H", bearer(session_token), service_->origin() + "/api/auth/get-session"});
  EXPECT_EQ(after.status, 200);
  // After sign-out, get-session answers 200 with a JSON null, while the /api endpoints answer 401
  // for the same token. A token that was never issued gets 401 from both, as the last test shows.
  EXPECT_TRUE(json_of(after.body).is_null()) << after.body;
  auto credits = curl({"-H", bearer(session_token), service_->origin() + "/api/credits"});
  EXPECT_EQ(credits.status, 401);
  EXPECT_EQ(json_of(credits.body)["reason"], "unauthorized");

  // The log tells what happened without any secret in it.
  auto log = service_->log();
  // First makes sure that the exchange was logged at all; without that, the searches for code,
  // token and state below would pass on an empty log.
  EXPECT_NE(log.find("POST /api/auth/deskapp/token 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(*code), std::string::npos);
  EXPECT_EQ(log.find(session_token), std::string::npos);
  EXPECT_EQ(log.find(state), std::string::npos);
  // SIGTERM ends it in order.
  EXPECT_EQ(service_->stop(), 0);
}

TEST_F(SignIn, DenyRedirectsWithAccessDeniedAndTheState) {
  auto pkce = make_pkce();
  // A denial still goes back to the app, with the state so that it can match the answer to its
  // request, but with an error in place of a code.
  auto denied = confirm("s1", pkce.challenge, "user-ada", "deny");
  ASSERT_EQ(denied.status, 303);
  auto location = denied.header("location");
  EXPECT_EQ(query_value(location, "error"), "access_denied");
  EXPECT_EQ(query_value(location, "state"), "s1");
  EXPECT_FALSE(query_value(location, "code"));
}

TEST_F(SignIn, ThePageRefusesEveryBadParameterWithoutRedirecting) {
  auto pkce = make_pkce();
  const std::string good = page_url("s", pkce.challenge);
  struct Case {
    const char* what;
    std::string url;
  };
  const std::string origin = service_->origin();
  const std::string tail = "&code_challenge_method=S256&v=1";
  // Each row departs from the good request in one respect, so a 400 can be put down to that. The
  // ports 0 and 70000 lie outside 1 to 65535. In the row with a query, "?" and "=" are encoded so
  // that they belong to the redirect address and not to the page's own query. A repeated parameter
  // is refused too, instead of one of the two being picked.
  const Case cases[] = {
      {"wrong client id", origin + "/desktop?client_id=com.other.app&state=s&code_challenge=" + pkce.challenge + tail +
                              "&redirect_uri=" + kRedirect},
      {"redirect to another host", page_url("s", pkce.challenge, "http://evil.example:45123/auth/callback")},
      {"redirect to localhost", page_url("s", pkce.challenge, "http://localhost:45123/auth/callback")},
      {"redirect over https", page_url("s", pkce.challenge, "https://127.0.0.1:45123/auth/callback")},
      {"redirect to another path", page_url("s", pkce.challenge, "http://127.0.0.1:45123/other")},
      {"redirect with a query", page_url("s", pkce.challenge, "http://127.0.0.1:45123/auth/callback%3Fx%3D1")},
      {"redirect to port 0", page_url("s", pkce.challenge, "http://127.0.0.1:0/auth/callback")},
      {"redirect to port 70000", page_url("s", pkce.challenge, "http://127.0.0.1:70000/auth/callback")},
      {"plain challenge method", origin + "/desktop?client_id=com.mirelvanta.desktop&state=s&code_challenge=" +
                                     pkce.challenge + "&code_challenge_method=plain&v=1&redirect_uri=" + kRedirect},
      {"version 2", origin + "/desktop?client_id=com.mirelvanta.desktop&state=s&code_challenge=" + pkce.challenge +
                        "&code_challenge_method=S256&v=2&redirect_uri=" + kRedirect},
      {"short challenge", page_url("s", "abc")},
      {"no state", origin + "/desktop?client_id=com.mirelvanta.desktop&code_challenge=" + pkce.challenge + tail +
                       "&redirect_uri=" + kRedirect},
      {"two states", good + "&state=t"},
  };
  for (const auto& c : cases) {
    auto reply = curl({c.url});
    EXPECT_EQ(reply.status, 400) << c.what;
    // A redirect would send the browser to an address that has not passed the checks, so the error
    // must stay on the page.
    EXPECT_TRUE(reply.header("location").empty()) << c.what;
    // The form POST refuses them the same way.
    auto query = c.url.substr(c.url.find('?') + 1);
    auto posted = curl({"--data-binary", query + "&user=user-ada&decision=confirm", origin + "/desktop"});
    EXPECT_EQ(posted.status, 400) << c.what;
    EXPECT_TRUE(posted.header("location").empty()) << c.what;
  }
  // The control: without it, a page that refuses everything would pass the loop.
  EXPECT_EQ(curl({good}).status, 200);
}

TEST_F(SignIn, APkceMismatchIsRefusedAndUsesTheCodeUp) {
  auto pkce = make_pkce();
  auto code = code_for("s", pkce);
  // The verifier is well formed but comes from another pair, so the hash comparison has to catch
  // it.
  auto wrong = exchange(code, "s", make_pkce().verifier);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json_of(wrong.body)["code"], "PKCE_MISMATCH");
  EXPECT_TRUE(json_of(wrong.body)["message"].is_string());
  EXPECT_TRUE(wrong.header("set-auth-token").empty());
  // The right verifier now fails as well, because the mismatch used the code up. Otherwise a
  // holder of the code could go on trying verifiers.
  auto right = exchange(code, "s", pkce.verifier);
  EXPECT_EQ(json_of(right.body)["code"], "INVALID_CODE");
}

TEST_F(SignIn, AReusedCodeIsRefusedAndEndsTheSessionItOpened) {
  auto pkce = make_pkce();
  auto code = code_for("s", pkce);
  auto first = exchange(code, "s", pkce.verifier);
  ASSERT_EQ(first.status, 200);
  // Kept from the first exchange, to see below what the second one does to a session already open.
  auto token = first.header("set-auth-token");
  auto second = exchange(code, "s", pkce.verifier);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(json_of(second.body)["code"], "INVALID_CODE");
  EXPECT_EQ(json_of(second.body)["message"], "That is not a valid sign-in code or link.");
  auto session = curl({"-H", bearer(token), service_->origin() + "/api/auth/get-session"});
  // The second use is refused and also closes the session from the first, since two uses mean that
  // the code reached more than one party. The answer is null, as after a sign-out.
  EXPECT_TRUE(json_of(session.body).is_null()) << session.body;
}

TEST_F(SignIn, TheTokenRequestIsCheckedFieldByField) {
  auto pkce = make_pkce();
  struct Case {
    const char* what;
    std::string code, state, verifier, client, want;
  };
  // Makes a new code at each call. A failed exchange can use its code up, so with a shared one
  // later rows could report INVALID_CODE instead of the error they are meant to show.
  auto code = [&] { return code_for("s", pkce); };
  // The codes are all issued while this table is built, before the first exchange, so several
  // codes for one state must be able to stand open side by side.
  const Case cases[] = {
      {"other state", code(), "t", pkce.verifier, "com.mirelvanta.desktop", "STATE_MISMATCH"},
      {"other client", code(), "s", pkce.verifier, "com.other.app", "INVALID_CLIENT"},
      {"unknown code", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "s", pkce.verifier, "com.mirelvanta.desktop",
       "INVALID_CODE"},
      {"verifier too short", code(), "s", "short", "com.mirelvanta.desktop", "PKCE_MISMATCH"},
  };
  for (const auto& c : cases) {
    auto reply = exchange(c.code, c.state, c.verifier, c.client);
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_EQ(json_of(reply.body)["code"], c.want) << c.what << ": " << reply.body;
  }
  // Covers text that is no JSON, an object with fields missing, and JSON that is no object. They
  // all get INVALID_REQUEST, distinct from the errors for well-formed but wrong values.
  for (const std::string& body : {std::string("not json"), std::string(R"({"code":"x"})"), std::string("[]")}) {
    auto reply = curl({"-H", "Content-Type: application/json", "--data-binary", body,
                       service_->origin() + "/api/auth/deskapp/token"});
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(json_of(reply.body)["code"], "INVALID_REQUEST") << body;
  }
}

TEST_F(SignIn, AnExpiredCodeIsRefused) {
  start({"--code-life-seconds", "1"});
  auto pkce = make_pkce();
  auto code = code_for("s", pkce);
  // Sleeps 100 ms beyond the one-second life, so the code is past its end even if the two clocks
  // are read slightly apart.
  std::this_thread::sleep_for(1100ms);  // the code's whole life
  auto reply = exchange(code, "s", pkce.verifier);
  EXPECT_EQ(reply.status, 400);
  // An expired code has its own error and is not reported as INVALID_CODE, so the app can tell the
  // two apart.
  EXPECT_EQ(json_of(reply.body)["code"], "CODE_EXPIRED");
}

TEST_F(SignIn, ANewAccountCanBeMadeOnThePage) {
  auto pkce = make_pkce();
  // Written out instead of using confirm, which has no name and email fields. The user value "new"
  // selects making an account over picking a seeded one.
  auto made = curl({"--data-urlencode", "client_id=com.mirelvanta.desktop", "--data-urlencode", "state=s",
                    "--data-urlencode", "code_challenge=" + pkce.challenge, "--data-urlencode",
                    "code_challenge_method=S256", "--data-urlencode", "v=1", "--data-urlencode",
                    std::string("redirect_uri=") + kRedirect, "--data-urlencode", "user=new", "--data-urlencode",
                    "name=Katherine Johnson", "--data-urlencode", "email=katherine@example.test", "--data-urlencode",
                    "decision=confirm", service_->origin() + "/desktop"});
  ASSERT_EQ(made.status, 303) << made.body;
  auto token = exchange(query_value(made.header("location"), "code").value_or(""), "s", pkce.verifier);
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(json_of(token.body)["user"]["name"], "Katherine Johnson");
  auto info = curl({"-H", bearer(token.header("set-auth-token")), service_->origin() + "/api/user/info"});
  // A new account starts on the trial plan with 10 credits, unlike the seeded member with 500.
  EXPECT_EQ(json_of(info.body)["data"]["plan"], "trial");
  auto credits = curl({"-H", bearer(token.header("set-auth-token")), service_->origin() + "/api/credits"});
  EXPECT_EQ(json_of(credits.body)["data"]["balance"], 10.0);
}

TEST_F(SignIn, RotationHandsOutAFreshTokenAndTheOldOneKeepsAGracePeriod) {
  start({"--rotate-tokens"});
  auto token = service_->sign_in("user-grace");
  ASSERT_TRUE(token) << token.error();
  auto first = curl({"-H", bearer(*token), service_->origin() + "/api/auth/get-session"});
  ASSERT_EQ(first.status, 200);
  // Any authenticated reply may bring a new token in this header, so a client has to look for it
  // and go on with the new one. The chain here is the sign-in token, then `fresh`, then the one
  // from the second reply.
  auto fresh = first.header("set-auth-token");
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, *token);
  // The fresh token rotates again; the first one still works within its grace period, without rotating.
  auto second = curl({"-H", bearer(fresh), service_->origin() + "/api/credits"});
  EXPECT_EQ(second.status, 200);
  EXPECT_FALSE(second.header("set-auth-token").empty());
  auto old = curl({"-H", bearer(*token), service_->origin() + "/api/credits"});
  EXPECT_EQ(old.status, 200);
  // The replaced token is still accepted, so requests already under way do not fail, but it gets
  // no successor; otherwise one sign-in could branch into several chains.
  EXPECT_TRUE(old.header("set-auth-token").empty());
  EXPECT_EQ(curl({"-H", bearer(second.header("set-auth-token")), service_->origin() + "/api/credits"}).status, 200);
}

TEST_F(SignIn, MissingMalformedAndForgedTokensAreRefused) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  // From no header at all to nearly right. The fifth entry changes only the last character: a
  // final "A" becomes "B" and anything else becomes "A", so the result always differs from the
  // real token. The last entry holds the whole valid token with text after it, which must not be
  // cut off and accepted.
  const std::vector<std::vector<std::string>> headers = {
      {},
      {"-H", "Authorization: Basic dXNlcjpwYXNz"},
      {"-H", "Authorization: Bearer"},
      {"-H", "Authorization: Bearer " + random_token()},
      {"-H", "Authorization: Bearer " + token->substr(0, token->size() - 1) + (token->back() == 'A' ? "B" : "A")},
      {"-H", "Authorization: Bearer " + *token + " extra"},
  };
  // The POSTs have empty bodies and a made-up session id "x". That they still give 401, not 400 or
  // 404, shows that the token is checked before anything else.
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"GET", "/api/user/info"},        {"GET", "/api/credits"},
      {"GET", "/api/realtime/models"},  {"POST", "/api/realtime/sessions"},
      {"POST", "/api/realtime/sessions/x/bind"}, {"POST", "/api/realtime/sessions/x/stop"},
      {"POST", "/api/storage/upload-image"}};
  for (const auto& h : headers) {
    for (const auto& [method, path] : endpoints) {
      auto args = h;
      // curl sends a GET unless it is given data, so the empty body is what makes this a POST.
      if (method == "POST") args.insert(args.end(), {"--data-binary", ""});
      args.push_back(service_->origin() + path);
      auto reply = curl(args);
      EXPECT_EQ(reply.status, 401) << method << " " << path;
      EXPECT_EQ(json_of(reply.body), (Json{{"code", 401}, {"data", nullptr}, {"reason", "unauthorized"}}))
          << method << " " << path << ": " << reply.body;
    }
    auto args = h;
    args.push_back(service_->origin() + "/api/auth/get-session");
    auto session = curl(args);
    EXPECT_EQ(session.status, 401);
    // The auth endpoints have their own error form, with a text in "code", where the /api
    // endpoints use the envelope with a number.
    EXPECT_EQ(json_of(session.body)["code"], "UNAUTHORIZED");
  }
  // The real token must still work, so neither the altered copies nor the one with extra text
  // ended its session.
  EXPECT_EQ(curl({"-H", bearer(*token), service_->origin() + "/api/credits"}).status, 200);
}

}  // namespace
}  // namespace mirelvanta::local_service::testing
