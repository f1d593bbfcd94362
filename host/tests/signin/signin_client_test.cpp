// The sign-in client end to end against a small HTTP fixture service: the browser flow through the
// real loopback listener (curl plays the browser), deep links, the session and the request bridge
// with its faults.

#include <gtest/gtest.h>

#include "fixture_service.hpp"
#include "signin/pkce.hpp"
#include "signin_support.hpp"
#include "support/log_capture.hpp"

namespace mirelvanta::signin {
namespace {

using test::FixtureService;
using test::http_request;
using test::query_param;
using test::url_decode;

// The bridge record's header list: [name, value] pairs.
nlohmann::ordered_json pairs(std::vector<std::pair<std::string, std::string>> headers) {
  // A list of pairs can hold the same name twice, which the keys of a JSON object cannot.
  auto list = nlohmann::ordered_json::array();
  for (auto& [name, value] : headers) list.push_back(nlohmann::ordered_json::array({name, value}));
  return list;
}

// Gives each test a fixture service, a recorded browser, an in-memory store, a clock moved by hand
// and a client joined to them. The tests talk to the client through replies and events, since its
// work goes on after a call returns. googletest builds a new fixture per test, so nothing carries
// over.
class SignInClientTest : public testing::Test {
 protected:
  void SetUp() override { make_client(); }

  // May be called again in the middle of a test. The client is replaced while store, events,
  // browser and clock stay, which is how a restart of the app is played. An empty `origin` means
  // the fixture service.
  void make_client(std::function<void(SignInConfig&)> adjust = {}, std::string origin = {}) {
    // The old client goes first, so that two of them do not work on the same store and events.
    client.reset();
    auto config = derive_config(origin.empty() ? service.origin() : origin, "Mirelvanta");
    ASSERT_TRUE(config);
    // Short enough for fault tests to finish quickly. `adjust` runs after these lines and can
    // therefore override them.
    config->answer_timeout = std::chrono::milliseconds(1500);
    config->stream_silence_timeout = std::chrono::milliseconds(1500);
    if (adjust) adjust(*config);
    SignInClientOptions options;
    options.config = *config;
    options.store = store;
    options.browser = browser;
    options.events = &events;
    // Flow expiry follows this clock and not real time, so a test can pass ten minutes at once.
    options.now = clock.function();
    client = std::make_unique<SignInClient>(std::move(options));
  }

  // Starts a sign-in, waits for the reply and returns its record with `url`, `opened` and
  // `transport`. On an error the test is marked as failed and null is returned. The text after
  // `<<` is evaluated just when the check fails, which is why `result.error()` may stand there.
  nlohmann::ordered_json request_auth() {
    test::ReplyFuture reply;
    client->request_auth(nlohmann::json::object(), reply.reply());
    auto result = reply.get();
    EXPECT_TRUE(result) << result.error().dump();
    return result ? *result : nlohmann::ordered_json();
  }

  // The redirect address is percent-encoded inside the sign-in URL and has to be decoded before it
  // can be requested.
  static std::string redirect_of(const nlohmann::ordered_json& started) {
    return url_decode(query_param(started["url"].get<std::string>(), "redirect_uri"));
  }
  static std::string state_of(const nlohmann::ordered_json& started) {
    return query_param(started["url"].get<std::string>(), "state");
  }

  // Turns a command that answers through a callback into a blocking call.
  CommandResult call(std::function<void(Reply)> command) {
    test::ReplyFuture reply;
    command(reply.reply());
    return reply.get();
  }

  void sign_in() {
    // Counted beforehand because some tests sign in twice: the wait must be satisfied by a new
    // event, not by the one from the first time.
    const std::size_t before = events.count(kAuthenticatedEvent);
    auto started = request_auth();
    auto page = http_request(redirect_of(started) + "?code=c1&state=" + state_of(started));
    // The page says no more than that the callback was taken, and it is 200 even if the exchange
    // then fails. The event shows that the session exists.
    ASSERT_EQ(page.status, 200);
    ASSERT_TRUE(events.wait_for(kAuthenticatedEvent, before));
  }

  // A record without headers or body, for tests to fill in. The id is what a later cancel or
  // acknowledgement refers to.
  nlohmann::ordered_json bridge_request(std::uint32_t id, const std::string& path, const std::string& method = "GET") {
    return {{"id", id}, {"url", service.origin() + path}, {"method", method}, {"headers", nlohmann::json::array()}, {"body", nullptr}};
  }

  // Members are destroyed in reverse order, so the client, declared last, goes before the event
  // recorder that it holds by plain pointer and before the service it talks to. Keep it last.
  FixtureService service;
  test::RecordingEvents events;
  std::shared_ptr<test::RecordingBrowser> browser = std::make_shared<test::RecordingBrowser>();
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  test::ManualClock clock;
  std::unique_ptr<SignInClient> client;
};

TEST_F(SignInClientTest, RequestAuthOpensTheSignInPageWithItsParametersInOrder) {
  auto started = request_auth();
  ASSERT_EQ(browser->opened().size(), 1u);
  const std::string url = started["url"];
  EXPECT_EQ(browser->opened()[0], url);
  EXPECT_EQ(started["opened"], true);
  EXPECT_EQ(started["transport"], "loopback");
  const std::string redirect = redirect_of(started);
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  ASSERT_TRUE(redirect.ends_with("/auth/callback")) << redirect;
  // The redirect address comes last, so comparing this prefix fixes the order of the other
  // parameters, and whatever follows it is the encoded address.
  const std::string expected_prefix = service.origin() + "/desktop?client_id=com.mirelvanta.desktop&state=" + state_of(started) +
                                      "&code_challenge=" + query_param(url, "code_challenge") +
                                      "&code_challenge_method=S256&v=1&redirect_uri=";
  EXPECT_TRUE(url.starts_with(expected_prefix)) << url;
  EXPECT_EQ(url_decode(url.substr(expected_prefix.size())), redirect);
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits per character, unpadded base64url needs
  // 43.
  EXPECT_EQ(query_param(url, "code_challenge").size(), 43u);
}

TEST_F(SignInClientTest, OnlyTheDefaultProviderAndTransport) {
  // Refused before anything is started, so no browser window appears.
  auto other = call([&](Reply r) { client->request_auth(nlohmann::json{{"transport", "deep-link"}}, std::move(r)); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error()["code"], "UNSUPPORTED_AUTH_OPERATION");
  EXPECT_EQ(other.error()["message"], "This auth operation is not available from the webview: transport \"deep-link\"");
  EXPECT_TRUE(browser->opened().empty());
  // Naming the default transport, or passing null as the provider, counts the same as leaving them
  // out.
  EXPECT_TRUE(call([&](Reply r) { client->request_auth(nlohmann::json{{"transport", "loopback"}, {"provider", nullptr}}, std::move(r)); }));
}

TEST_F(SignInClientTest, BrowserThatCannotOpenReportsOpenedFalse) {
  // A browser that does not open is no error of the command. The flow has started, and the reply
  // still holds the URL.
  browser->fail = true;
  auto started = request_auth();
  EXPECT_EQ(started["opened"], false);
  EXPECT_TRUE(started["url"].get<std::string>().starts_with(service.origin() + "/desktop?"));
}

TEST_F(SignInClientTest, ConfirmedInTheBrowserSignsIn) {
  auto started = request_auth();
  const std::string redirect = redirect_of(started);
  auto page = http_request(redirect + "?code=the-code&state=" + state_of(started));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Signed in</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("You can close this tab and return to Mirelvanta."), std::string::npos);
  for (const char* header : {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store",
                             "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'",
                             "Referrer-Policy: no-referrer", "X-Content-Type-Options: nosniff"}) {
    EXPECT_TRUE(page.has_header(header)) << header;
  }
  auto authenticated = events.wait_for(kAuthenticatedEvent);
  ASSERT_TRUE(authenticated);
  EXPECT_EQ(authenticated->payload["user"]["id"], "u1");
  // The exchange carried the verifier whose challenge went to the browser.
  const auto token_requests = service.token_requests();
  // Checked after the event, when the exchange is over; one callback must lead to exactly one
  // exchange.
  ASSERT_EQ(token_requests.size(), 1u);
  auto exchange = nlohmann::json::parse(token_requests[0]);
  EXPECT_EQ(exchange["client_id"], "com.mirelvanta.desktop");
  EXPECT_EQ(exchange["code"], "the-code");
  EXPECT_EQ(exchange["state"], state_of(started));
  EXPECT_EQ(s256_challenge(exchange["code_verifier"].get<std::string>()), query_param(started["url"], "code_challenge"));
  // The same link again: already used.
  auto again = http_request(redirect + "?code=the-code&state=" + state_of(started));
  // The listener outlives a successful callback, so a reloaded tab gets an explanation and not a
  // failed connection.
  EXPECT_EQ(again.status, 410);
  EXPECT_NE(again.body.find("This sign-in link was already used."), std::string::npos);
  // The session is in the store, and get_session confirms it with the stored token.
  auto session = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(session) << session.error().dump();
  EXPECT_EQ((*session)["user"]["name"], "Ada");
  EXPECT_EQ((*session)["offline"], false);
  EXPECT_EQ(service.last_authorization(), "Bearer tok-1");
}

TEST_F(SignInClientTest, DeclinedInTheBrowserAnnouncesAccessDenied) {
  auto started = request_auth();
  // A refusal has to carry the state as well. It is a regular end of the flow, so the page is 200
  // and the outcome is told by the error event.
  auto page = http_request(redirect_of(started) + "?error=access_denied&state=" + state_of(started));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Sign-in cancelled</h1>"), std::string::npos);
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "ACCESS_DENIED");
  EXPECT_EQ(error->payload["message"], "The sign-in was cancelled in the browser.");
  // Without a code there is nothing to exchange, so the service must not have been asked.
  EXPECT_TRUE(service.token_requests().empty());
}

TEST_F(SignInClientTest, CallbackForAnotherStateIsRefusedAndTheFlowGoesOn) {
  auto started = request_auth();
  auto page = http_request(redirect_of(started) + "?code=x&state=not-it");
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("does not match the sign-in in progress"), std::string::npos);
  // The refused callback used up neither the flow nor the listener: the right state still signs
  // in.
  auto good = http_request(redirect_of(started) + "?code=x&state=" + state_of(started));
  EXPECT_EQ(good.status, 200);
  EXPECT_TRUE(events.wait_for(kAuthenticatedEvent));
}

TEST_F(SignInClientTest, ListenerChecksHostAndMethod) {
  auto started = request_auth();
  const std::string redirect = redirect_of(started);
  // Code and state are right here; the Host header alone is the reason for the refusal, as the
  // redirect address names 127.0.0.1.
  EXPECT_EQ(http_request(redirect + "?code=x&state=" + state_of(started), "GET", {"Host: localhost"}).status, 400);
  EXPECT_EQ(http_request(redirect, "POST").status, 405);
  EXPECT_EQ(http_request(redirect, "DELETE").status, 405);
  // Cutting at "/auth" leaves the listener's origin, to which an unknown path is added.
  EXPECT_EQ(http_request(redirect.substr(0, redirect.find("/auth")) + "/other").status, 404);
  // "%zz" is not a valid percent escape, so the query is refused despite the correct state.
  EXPECT_EQ(http_request(redirect + "?code=%zz&state=" + state_of(started)).status, 400);
  EXPECT_EQ(events.count(kAuthenticatedEvent), 0u);
}

TEST_F(SignInClientTest, SecondRequestSupersedesTheFirst) {
  auto first = request_auth();
  auto second = request_auth();
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "SUPERSEDED");
  EXPECT_EQ(error->payload["message"], "The sign-in was cancelled or replaced by another one.");
  EXPECT_NE(state_of(first), state_of(second));
  // Lets the client finish its pending work, so that the next request does not race with the
  // closing of the first listener.
  client->drain();
  // The first listener is closed.
  EXPECT_NE(http_request(redirect_of(first) + "?code=x&state=" + state_of(first)).code, CURLE_OK);
  // The replacement flow has a listener of its own, which the end of the first one leaves open.
  EXPECT_EQ(http_request(redirect_of(second) + "?code=x&state=" + state_of(second)).status, 200);
  EXPECT_TRUE(events.wait_for(kAuthenticatedEvent));
}

TEST_F(SignInClientTest, CancelEndsTheFlowAndClosesTheListener) {
  auto started = request_auth();
  // The cancel command itself succeeds. The flow it ends reports the same code as one replaced by
  // a second request.
  ASSERT_TRUE(call([&](Reply r) { client->cancel_auth(std::move(r)); }));
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "SUPERSEDED");
  client->drain();
  // `code` is curl's own result. The connection itself must fail; an error page from a listener
  // that is still open would not do.
  EXPECT_NE(http_request(redirect_of(started) + "?code=x&state=" + state_of(started)).code, CURLE_OK);
  auto late = call([&](Reply r) { client->authenticate("some-code", std::move(r)); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error()["code"], "NO_PENDING_FLOW");
}

TEST_F(SignInClientTest, FlowExpiresAfterTenMinutes) {
  auto started = request_auth();
  // The limit is exact: at 599 seconds the flow is alive, at 600 it is gone. `check_expiry` is
  // called after each step so that the client looks at the moved clock.
  clock.advance(std::chrono::seconds(599));
  client->check_expiry();
  EXPECT_EQ(events.count(kErrorEvent), 0u);
  clock.advance(std::chrono::seconds(1));
  client->check_expiry();
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "FLOW_EXPIRED");
  EXPECT_EQ(error->payload["message"], "The sign-in request expired. Start again from the app.");
  auto late = call([&](Reply r) { client->authenticate("some-code", std::move(r)); });
  ASSERT_FALSE(late);
  // The client remembers that the flow ran out, so a late code is told so and does not get the
  // NO_PENDING_FLOW that follows a cancel.
  EXPECT_EQ(late.error()["code"], "FLOW_EXPIRED");
  client->handle_deep_link("com.mirelvanta.desktop://auth/callback?code=c&state=" + state_of(started));
  // The 1 skips the error event of the expiry itself and waits for the one caused by the link.
  EXPECT_TRUE(events.wait_for(kErrorEvent, 1));
  EXPECT_EQ(events.events().back().payload["code"], "FLOW_EXPIRED");
  EXPECT_TRUE(service.token_requests().empty());
}

TEST_F(SignInClientTest, ServiceErrorOfTheExchangeIsAnnounced) {
  // The service's own code and message are passed on in the event, while the browser page has
  // already been answered with 200.
  service.token_status = 400;
  auto started = request_auth();
  EXPECT_EQ(http_request(redirect_of(started) + "?code=x&state=" + state_of(started)).status, 200);
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "INVALID_GRANT");
  EXPECT_EQ(error->payload["message"], "The code was already used.");
  auto session = call([&](Reply r) { client->get_session(true, std::move(r)); });
  ASSERT_TRUE(session);
  // The failed exchange left no session behind. Having none is a successful null, not an error.
  EXPECT_TRUE(session->is_null());
}

TEST_F(SignInClientTest, DeepLinkIsTakenAsTheCallback) {
  client->handle_deep_link("com.mirelvanta.desktop://auth/callback?code=c&state=nothing");  // no flow: ignored
  // The link gets no reply, so the client is drained first; an empty event list would otherwise
  // prove nothing.
  client->drain();
  EXPECT_TRUE(events.events().empty());
  auto started = request_auth();
  // The state is right but the address is not that of the callback. The error does not end the
  // flow, as the valid link below still signs in.
  client->handle_deep_link("com.mirelvanta.desktop://elsewhere?code=c&state=" + state_of(started));
  auto invalid = events.wait_for(kErrorEvent);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->payload["code"], "INVALID_CALLBACK");
  EXPECT_EQ(invalid->payload["message"], "The callback link is not valid for this app.");
  client->handle_deep_link("com.mirelvanta.desktop://auth/callback?code=c&state=" + state_of(started));
  auto authenticated = events.wait_for(kAuthenticatedEvent);
  ASSERT_TRUE(authenticated);
  EXPECT_EQ(authenticated->payload["user"]["email"], "ada@example.test");
}

TEST_F(SignInClientTest, AuthenticateTakesACodeOrALink) {
  // No flow is pending in this call or in the next, yet the codes differ: the form of the code is
  // checked first.
  auto bad = call([&](Reply r) { client->authenticate("not a code!", std::move(r)); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()["code"], "INVALID_CODE");
  auto none = call([&](Reply r) { client->authenticate("abc", std::move(r)); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error()["code"], "NO_PENDING_FLOW");
  auto started = request_auth();
  // A whole callback link is accepted in place of a bare code. Here the reply waits for the
  // exchange and holds the user.
  auto done = call([&](Reply r) { client->authenticate("com.mirelvanta.desktop://auth/callback?code=k&state=" + state_of(started), std::move(r)); });
  ASSERT_TRUE(done) << done.error().dump();
  EXPECT_EQ((*done)["user"]["id"], "u1");
}

TEST_F(SignInClientTest, SessionRevokedOnTheServiceIsRemoved) {
  sign_in();
  service.session_revoked = true;
  auto session = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(session);
  // A session refused by the service is reported as no session, and the caller gets null. The
  // reason goes out in the signed-out event.
  EXPECT_TRUE(session->is_null());
  auto signed_out = events.wait_for(kSignedOutEvent);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->payload["reason"], "revoked");
  // `get` answers at two levels: whether the store could be read, and whether the entry exists.
  // One dereference leaves the second.
  EXPECT_EQ(*store->get("session"), std::nullopt);
}

TEST_F(SignInClientTest, UnreachableServiceReportsTheStoredSessionOffline) {
  sign_in();
  // Nothing is expected to listen on port 1, so the connection is refused at once. The new client
  // finds the session in the shared store and reports it, marked as offline.
  make_client({}, "http://127.0.0.1:1");
  auto session = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(session) << session.error().dump();
  EXPECT_EQ((*session)["offline"], true);
  EXPECT_EQ((*session)["user"]["id"], "u1");
}

TEST_F(SignInClientTest, SignOutTellsTheServiceAndForgetsTheSession) {
  sign_in();
  ASSERT_TRUE(call([&](Reply r) { client->sign_out(std::move(r)); }));
  EXPECT_EQ(service.sign_outs, 1);
  // The service has to hear the old token, so the request goes out with it although the session is
  // being given up.
  EXPECT_EQ(service.last_authorization(), "Bearer tok-1");
  auto signed_out = events.wait_for(kSignedOutEvent);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(*store->get("session"), std::nullopt);
  // The mark holds a digest of the token and not the token itself, which is enough to recognise it
  // later.
  EXPECT_EQ(**store->get("signed-out"), sha256_hex("tok-1"));
  // A copy of the old session that comes back (say, a failed removal) is not taken up again.
  ASSERT_TRUE(store->put("session", R"({"token":"tok-1","user":{"id":"u1"},"session":{},"expiresAt":""})"));
  // A new client has no memory of the sign-out. It has to find the mark in the store and match it
  // against the session put back there.
  make_client();
  auto session = call([&](Reply r) { client->get_session(true, std::move(r)); });
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_null());
}

TEST_F(SignInClientTest, WithoutAStoreTheFailureSaysWhy) {
  // The store's own explanation ends up in the message for the user, after a fixed beginning.
  store->set_unavailable("no Secret Service answered");
  auto session = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error()["code"], "STORE_UNAVAILABLE");
  EXPECT_EQ(session.error()["message"], "Secure storage is unavailable: no Secret Service answered");
  auto started = request_auth();
  EXPECT_EQ(http_request(redirect_of(started) + "?code=x&state=" + state_of(started)).status, 200);
  // The browser flow runs as far as the page, but a session that cannot be stored is announced as
  // an error and not as a sign-in.
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "STORE_UNAVAILABLE");
}

TEST_F(SignInClientTest, FetchCarriesTheTokenAndFiltersHeaders) {
  sign_in();
  // Takes effect through the reply: the first request still goes out with "tok-1", and its answer
  // brings "tok-2".
  service.set_rotation("tok-2");
  auto request = bridge_request(7, "/api/credits");
  // The page may not set these two itself. The cookie is dropped, and the authorization is
  // replaced by the session's token.
  request["headers"] = pairs({{"Accept", "application/json"}, {"Cookie", "c=1"}, {"Authorization", "Bearer page"}});
  auto reply = call([&](Reply r) { client->fetch(request, std::move(r)); });
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["status"], 200);
  EXPECT_EQ((*reply)["statusText"], "OK");
  EXPECT_EQ((*reply)["streamed"], false);
  EXPECT_EQ((*reply)["body"]["encoding"], "text");
  EXPECT_EQ((*reply)["body"]["data"], R"({"code":0,"data":{"balance":12.5}})");
  EXPECT_EQ(service.last_authorization(), "Bearer tok-1");
  EXPECT_EQ(service.last_headers().count("Cookie"), 0u);
  bool saw_trace = false;
  // The token header and the cookie must not reach the page, and the length is left out too.
  // Finding X-Trace shows that the filter does not simply drop everything.
  for (const auto& pair : (*reply)["headers"]) {
    const std::string name = pair[0];
    EXPECT_NE(name, "Set-Cookie");
    EXPECT_NE(name, "set-auth-token");
    EXPECT_NE(name, "Content-Length");
    saw_trace |= name == "X-Trace";
  }
  EXPECT_TRUE(saw_trace);
  // The rotated token is used from then on, and kept.
  service.set_rotation("");
  // Rotation is off by now, so a second request with "tok-2" proves that the client kept the token
  // from the first reply.
  ASSERT_TRUE(call([&](Reply r) { client->fetch(bridge_request(8, "/api/credits"), std::move(r)); }));
  EXPECT_EQ(service.last_authorization(), "Bearer tok-2");
  // Storing the token may still be going on after the reply, so the store is read after draining.
  client->drain();
  EXPECT_NE((*store->get("session"))->find("tok-2"), std::string::npos);
}

// A reply that arrives after its session was signed out of and another user signed in does not
// rotate the new user's token, nor does a reply to a request whose token was rotated meanwhile.
TEST_F(SignInClientTest, LateRotationLeavesTheCurrentSessionAlone) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while the slow request is out with tok-1
    std::string kept;                 // the stored token afterwards
  };
  const std::vector<Case> cases = {
      {"another user signed in",
       [&] {
         ASSERT_TRUE(call([&](Reply r) { client->sign_out(std::move(r)); }));
         service.set_exchange_token("tok-b");
         sign_in();
       },
       "tok-b"},
      {"rotated by another reply",
       [&] {
         service.set_rotation("tok-3");
         ASSERT_TRUE(call([&](Reply r) { client->fetch(bridge_request(12, "/api/credits"), std::move(r)); }));
       },
       "tok-3"},
  };
  // Each round starts a slow request with "tok-1", lets `meanwhile` change the session, then takes
  // the late reply. The stored token and the one used for the next request must both be the newer
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a session behind; the second has to begin signed out, with a new
    // client.
    ASSERT_TRUE(store->erase("session"));
    service.set_exchange_token("tok-1");
    service.set_rotation("");
    make_client();
    sign_in();
    // Under the 1500 ms answer timeout, so the reply is late but valid.
    service.slow_for = std::chrono::milliseconds(600);
    // The handler reads this on arrival and sends it 600 ms later, by which time the session has
    // moved on.
    service.set_rotation("tok-a2");
    test::ReplyFuture slow;
    client->fetch(bridge_request(11, "/api/realtime/slow"), slow.reply());
    // Gives the request time to reach the service. `c.meanwhile()` then has about 450 ms to finish
    // before the slow reply goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c.meanwhile();
    // Keeps the checking request at the end from rotating the token once more.
    service.set_rotation("");
    ASSERT_TRUE(slow.get());
    client->drain();
    client->drain();
    auto stored = nlohmann::json::parse(**store->get("session"));
    EXPECT_EQ(stored["token"], c.kept);
    ASSERT_TRUE(call([&](Reply r) { client->fetch(bridge_request(13, "/api/credits"), std::move(r)); }));
    EXPECT_EQ(service.last_authorization(), "Bearer " + c.kept);
  }
}

// A get_session answer that comes after its session was signed out of neither removes nor overwrites
// what is stored now: the caller learns about the current session instead.
TEST_F(SignInClientTest, LateSessionAnswerLeavesTheCurrentSessionAlone) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // while get-session is out with tok-1
    std::optional<std::string> kept;  // the stored token afterwards
  };
  // In the first case the valid token changes during the delay, so the late answer is a 401 for
  // "tok-1". In the second "tok-1" stays valid and the late answer confirms a session that has
  // been signed out. An empty `kept` means that nothing may be stored afterwards.
  const std::vector<Case> cases = {
      {"another user signed in, the old token refused",
       [&] {
         ASSERT_TRUE(call([&](Reply r) { client->sign_out(std::move(r)); }));
         service.set_exchange_token("tok-b");
         service.set_valid_token("tok-b");
         sign_in();
       },
       "tok-b"},
      {"signed out, the old session confirmed", [&] { ASSERT_TRUE(call([&](Reply r) { client->sign_out(std::move(r)); })); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->erase("session"));
    // The first case signs out of "tok-1" and leaves its mark. The next round uses the same token
    // again and must not start with it.
    ASSERT_TRUE(store->erase("signed-out"));
    service.set_exchange_token("tok-1");
    service.set_valid_token("tok-1");
    service.get_session_delay = std::chrono::milliseconds(0);
    make_client();
    sign_in();
    // Set after the sign-in, so it holds back the request under test. The handler decides when the
    // 600 ms are over, well after `meanwhile` has begun.
    service.get_session_delay = std::chrono::milliseconds(600);
    test::ReplyFuture late;
    client->get_session(false, late.reply());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c.meanwhile();
    // The late request has already read its delay and sleeps on; a further one is answered without
    // waiting.
    service.get_session_delay = std::chrono::milliseconds(0);
    // Counted after `meanwhile`, whose own sign-out announces an event. Another one would come
    // from the late answer.
    const std::size_t signed_out = events.count(kSignedOutEvent);
    auto answer = late.get();
    client->drain();
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ(events.count(kSignedOutEvent), signed_out) << "no sign-out announced for the old session";
    auto stored = store->get("session");
    ASSERT_TRUE(stored);
    if (!c.kept) {
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(*stored, std::nullopt);
      continue;
    }
    ASSERT_TRUE(*stored);
    auto record = nlohmann::json::parse(**stored);
    EXPECT_EQ(record["token"], *c.kept);
    ASSERT_TRUE(answer->is_object());
    EXPECT_EQ((*answer)["offline"], false);
    // The token exchange does not record its authorization, so this value shows that the client
    // asked get-session again with the new token before it answered the caller.
    EXPECT_EQ(service.last_authorization(), "Bearer " + *c.kept);
  }
}

TEST_F(SignInClientTest, FetchRefusals) {
  // The address is on the right origin, but the sign-in endpoints are closed to the page.
  auto forbidden = call([&](Reply r) { client->fetch(bridge_request(1, "/api/auth/get-session"), std::move(r)); });
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error()["code"], "FORBIDDEN_URL");
  EXPECT_EQ(forbidden.error()["message"], "Requests to this URL are not allowed: " + service.origin() + "/api/auth/get-session");
  auto request = bridge_request(2, "/api/credits");
  // The line break would let one value start a second header, so the request is refused instead of
  // being sent.
  request["headers"] = pairs({{"X-Bad", "a\r\nb"}});
  auto invalid = call([&](Reply r) { client->fetch(request, std::move(r)); });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error()["code"], "INVALID_REQUEST");
  auto no_id = bridge_request(3, "/api/credits");
  // Zero is not accepted as a request id.
  no_id["id"] = 0;
  EXPECT_EQ(call([&](Reply r) { client->fetch(no_id, std::move(r)); }).error()["code"], "INVALID_REQUEST");
}

TEST_F(SignInClientTest, FetchBodiesTextAndBase64) {
  auto request = bridge_request(4, "/api/realtime/echo", "POST");
  request["headers"] = pairs({{"Content-Type", "application/octet-stream"}});
  // The length has to be given because the data starts with a NUL, where a plain literal would
  // end. FE and FF do not occur in UTF-8, so these bytes could not travel as text.
  const std::string bytes("\x00\x01\xfe\xff", 4);
  request["body"] = {{"encoding", "base64"}, {"data", base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), 4))}};
  auto reply = call([&](Reply r) { client->fetch(request, std::move(r)); });
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["body"]["encoding"], "base64");
  std::string decoded;
  ASSERT_TRUE(base64_decode((*reply)["body"]["data"].get<std::string>(), decoded));
  EXPECT_EQ(decoded, bytes);
  // The same record is sent again as text, with a letter outside ASCII that has to come back
  // unchanged.
  request["headers"] = pairs({{"Content-Type", "application/json"}});
  request["body"] = {{"encoding", "text"}, {"data", R"({"a":"é"})"}};
  auto text = call([&](Reply r) { client->fetch(request, std::move(r)); });
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["body"], (nlohmann::ordered_json{{"encoding", "text"}, {"data", R"({"a":"é"})"}}));
}

TEST_F(SignInClientTest, FetchFaults) {
  // The endpoint waits 2000 ms and the client gives up after 1500.
  auto slow = call([&](Reply r) { client->fetch(bridge_request(1, "/api/realtime/slow"), std::move(r)); });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error()["code"], "NETWORK");
  EXPECT_EQ(slow.error()["message"], "Network error: the auth server did not answer in time");

  // The limit is inclusive: 4097 bytes are refused and 4096 pass.
  make_client([](SignInConfig& config) { config.max_response_bytes = 4096; });
  service.big_bytes = 4097;
  auto big = call([&](Reply r) { client->fetch(bridge_request(2, "/api/realtime/big"), std::move(r)); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error()["code"], "BRIDGE_RESPONSE_TOO_LARGE");
  EXPECT_EQ(big.error()["message"], "The response is larger than the bridge allows.");
  service.big_bytes = 4096;
  EXPECT_TRUE(call([&](Reply r) { client->fetch(bridge_request(3, "/api/realtime/big"), std::move(r)); }));

  auto odd = call([&](Reply r) { client->fetch(bridge_request(4, "/api/realtime/odd-encoding"), std::move(r)); });
  ASSERT_FALSE(odd);
  // The body could not be unpacked, and it is refused rather than handed to the page still
  // encoded.
  EXPECT_EQ(odd.error()["message"], "The server sent a compressed response the bridge cannot pass on.");

  make_client({}, "http://127.0.0.1:1");
  auto request = bridge_request(5, "/api/credits");
  // `bridge_request` writes the fixture's origin, so the URL is changed to match the new client's
  // and the failure is that of the connection.
  request["url"] = "http://127.0.0.1:1/api/credits";
  auto down = call([&](Reply r) { client->fetch(request, std::move(r)); });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error()["message"], "Network error: could not connect to the auth server");
}

TEST_F(SignInClientTest, FetchCancelAbortsARunningTransfer) {
  test::ReplyFuture reply;
  client->fetch(bridge_request(9, "/api/realtime/slow"), reply.reply());
  // Gives the transfer time to start. The cancel comes well before the 1500 ms timeout, so the
  // outcome cannot be mistaken for a network error.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The cancel has a reply of its own, which succeeds; the aborted request gets the error.
  ASSERT_TRUE(call([&](Reply r) { client->fetch_cancel(9, std::move(r)); }));
  auto result = reply.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()["code"], "ABORTED");
  EXPECT_EQ(result.error()["message"], "The request was aborted.");
}

// Decoded bytes of the stream events so far, and whether it ended.
std::pair<std::string, std::optional<nlohmann::ordered_json>> stream_state(const test::RecordingEvents& events, const std::string& name) {
  std::string bytes;
  std::optional<nlohmann::ordered_json> end;
  // Reads the whole recording anew on each call, so the result covers the stream from its start. A
  // payload without "bytes" is taken as the closing one, whether it reports an end or an error.
  for (const auto& event : events.events()) {
    if (event.name != name) continue;
    if (event.payload.contains("bytes")) {
      // Decoded piece by piece, because each event is base64 in its own right and may carry its
      // own padding.
      std::string chunk;
      EXPECT_TRUE(base64_decode(event.payload["bytes"].get<std::string>(), chunk));
      bytes += chunk;
    } else {
      end = event.payload;
    }
  }
  return {bytes, end};
}

TEST_F(SignInClientTest, StreamWaitsForThePageAndEnds) {
  // Two of the fixture's 64 KiB chunks.
  constexpr std::size_t kWindow = 128 * 1024;
  make_client([](SignInConfig& config) { config.stream_window_bytes = kWindow; });
  service.stream_chunks = 32;  // 2 MiB
  test::ReplyFuture reply;
  client->fetch_stream(bridge_request(11, "/api/realtime/stream"), 5, reply.reply());
  auto head = reply.get();
  ASSERT_TRUE(head) << head.error().dump();
  EXPECT_EQ((*head)["streamed"], true);
  EXPECT_EQ((*head)["status"], 200);
  // The reply brings the status and headers; the body follows in events.
  EXPECT_FALSE(head->contains("body"));
  // Without acknowledgements the host holds no more than the window (and one chunk in flight).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [held, none] = stream_state(events, "auth://stream/5");
  // The bound is 384 KiB, far below the 2 MiB on offer, so a client that ignores the window fails
  // here.
  EXPECT_LE(held.size(), kWindow + 256 * 1024);
  EXPECT_FALSE(none);
  // The page reads everything it is given.
  std::size_t acked = 0;
  for (int i = 0; i < 2000; ++i) {
    auto [bytes, end] = stream_state(events, "auth://stream/5");
    if (bytes.size() > acked) {
      // Acknowledges the decoded bytes that are new since the last round, not the running total.
      // Each acknowledgement makes room in the window for more.
      ASSERT_TRUE(call([&, n = bytes.size() - acked](Reply r) { client->fetch_stream_ack(11, static_cast<std::uint32_t>(n), std::move(r)); }));
      acked = bytes.size();
    }
    if (end) {
      EXPECT_EQ((*end)["event"], "end");
      // `bytes` and `end` come from one reading of the events. The full 2,097,152 bytes must be
      // there once the end is, and the letters at the chunk borders show the order.
      EXPECT_EQ(bytes.size(), 32u * 64 * 1024);
      EXPECT_EQ(bytes[0], 'a');
      EXPECT_EQ(bytes[64 * 1024], 'b');
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached after 2000 rounds of 5 ms, about ten seconds, so a stalled stream does not hang the
  // test.
  FAIL() << "the stream did not end";
}

TEST_F(SignInClientTest, StreamCancelledInTheMiddle) {
  // The service falls silent for a second after its two chunks, which keeps the stream open for
  // the cancel. That is below the 1500 ms silence timeout, which would otherwise end it first.
  service.stream_pause = std::chrono::milliseconds(1000);
  service.stream_chunks = 2;
  test::ReplyFuture reply;
  client->fetch_stream(bridge_request(12, "/api/realtime/stream"), 6, reply.reply());
  ASSERT_TRUE(reply.get());
  ASSERT_TRUE(events.wait_for("auth://stream/6"));
  ASSERT_TRUE(call([&](Reply r) { client->fetch_cancel(12, std::move(r)); }));
  // Polls for up to about two seconds, since the recorder can wait for an event's name but the
  // closing event shares it with the data.
  for (int i = 0; i < 400 && !stream_state(events, "auth://stream/6").second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [bytes, end] = stream_state(events, "auth://stream/6");
  ASSERT_TRUE(end);
  // The head was answered long ago, so the failure can reach the page just as the closing event of
  // the stream.
  EXPECT_EQ((*end)["event"], "error");
  EXPECT_EQ((*end)["code"], "ABORTED");
}

TEST_F(SignInClientTest, StreamSilenceFails) {
  // One chunk arrives and then 1500 ms of silence, five times what is allowed here. The head comes
  // in time, so the failure again ends the stream and not the call.
  make_client([](SignInConfig& config) { config.stream_silence_timeout = std::chrono::milliseconds(300); });
  service.stream_pause = std::chrono::milliseconds(1500);
  service.stream_chunks = 1;
  test::ReplyFuture reply;
  client->fetch_stream(bridge_request(13, "/api/realtime/stream"), 7, reply.reply());
  ASSERT_TRUE(reply.get());
  for (int i = 0; i < 400 && !stream_state(events, "auth://stream/7").second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [bytes, end] = stream_state(events, "auth://stream/7");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["code"], "NETWORK");
  EXPECT_EQ((*end)["message"], "Network error: the auth server did not answer in time");
}

TEST_F(SignInClientTest, TheTokenAppearsInNoEventAndNoLogLine) {
  // Capturing starts before the sign-in, so the lines of the whole session are covered, from the
  // exchange to the sign-out.
  mirelvanta::test::LogCapture log;
  sign_in();
  ASSERT_TRUE(call([&](Reply r) { client->get_session(false, std::move(r)); }));
  ASSERT_TRUE(call([&](Reply r) { client->fetch(bridge_request(1, "/api/credits"), std::move(r)); }));
  ASSERT_TRUE(call([&](Reply r) { client->sign_out(std::move(r)); }));
  for (const auto& event : events.events()) EXPECT_EQ(event.payload.dump().find("tok-1"), std::string::npos) << event.name;
  for (const auto& record : log.records()) EXPECT_EQ(record.line.find("tok-1"), std::string::npos) << record.line;
  // With an empty log the loop above would pass without having checked anything.
  EXPECT_FALSE(log.records().empty());
}

}  // namespace
}  // namespace mirelvanta::signin
