// The sign-in client against the real local service (HTTPS on loopback, its development CA), with
// curl playing the browser: confirm, deny, reuse, expiry, superseding, the session checks, sign-out
// and the request bridge with the service's faults.

#include <gtest/gtest.h>

#include "signin/pkce.hpp"
#include "signin_support.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::signin {
namespace {

namespace service_testing = mirelvanta::local_service::testing;
using service_testing::LocalServiceProcess;

// Each test gets its own service process and client, and plays the user and the browser itself.
// request_auth starts a flow and decide answers the service's page. The test then requests the
// returned location, which reaches the client's own listener, and the outcome is read from the
// recorded events.
class SignInServiceTest : public testing::Test {
 protected:
  // An ASSERT in a helper returns from the helper only, so the test body goes on after a failed
  // start. The service has to be in place before make_client, which reads its origin.
  void start_service(std::vector<std::string> args = {}) {
    auto started = LocalServiceProcess::start(std::move(args));
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    make_client();
  }

  // Builds a fresh client on the same store, events and clock, so a second call acts like a
  // restart of the application with its credentials kept. The adjust function sees the derived
  // configuration before the client gets it, which is where tests shorten limits.
  void make_client(std::function<void(SignInConfig&)> adjust = {}) {
    client.reset();
    auto config = derive_config(service->origin(), "Mirelvanta", service_testing::ca_file().string());
    ASSERT_TRUE(config);
    if (adjust) adjust(*config);
    SignInClientOptions options;
    options.config = *config;
    options.store = store;
    options.browser = browser;
    options.events = &events;
    options.now = clock.function();
    client = std::make_unique<SignInClient>(std::move(options));
  }

  struct Flow {
    std::string url, state, challenge, redirect;
  };

  // Blocks until the client has answered and takes the flow's values out of the sign-in URL. A
  // failed request gives an empty Flow beside the recorded test failure.
  Flow request_auth() {
    test::ReplyFuture reply;
    client->request_auth(nlohmann::json::object(), reply.reply());
    auto result = reply.get();
    EXPECT_TRUE(result) << result.error().dump();
    Flow flow;
    if (!result) return flow;
    flow.url = (*result)["url"];
    flow.state = test::query_param(flow.url, "state");
    flow.challenge = test::query_param(flow.url, "code_challenge");
    // Only the redirect is decoded, because it is compared with and sent as a plain URL. State and
    // challenge are kept as they stand in the URL and escaped again in decide, which fits values
    // that need no percent-encoding.
    flow.redirect = test::url_decode(test::query_param(flow.url, "redirect_uri"));
    return flow;
  }

  // The user's decision on the service's sign-in page: where the page sends the browser.
  std::string decide(const Flow& flow, const std::string& decision, const std::string& user = "user-ada") {
    // The escaped text is libcurl's allocation, so it is copied and then released with curl_free.
    auto escape = [](const std::string& text) {
      char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
      std::string out(escaped);
      curl_free(escaped);
      return out;
    };
    const std::string form = "client_id=com.mirelvanta.desktop&state=" + escape(flow.state) +
                             "&code_challenge=" + escape(flow.challenge) + "&code_challenge_method=S256&v=1&redirect_uri=" +
                             escape(flow.redirect) + "&user=" + user + "&decision=" + decision;
    auto reply = service_testing::https_request("POST", service->origin() + "/desktop",
                                                {"Content-Type: application/x-www-form-urlencoded"}, form);
    // The 303 is returned and not followed, so each test chooses when, and how often, the browser
    // arrives at the redirect.
    EXPECT_EQ(reply.status, 303) << reply.error << reply.body;
    return reply.header("location");
  }

  // Turns a callback command into a blocking call. If no reply comes within the default limit of
  // ReplyFuture::get, the result is an error and the test does not hang.
  CommandResult call(std::function<void(Reply)> command) {
    test::ReplyFuture reply;
    command(reply.reply());
    return reply.get();
  }

  nlohmann::ordered_json bridge(std::uint32_t id, const std::string& path) {
    return {{"id", id}, {"url", service->origin() + path}, {"method", "GET"}, {"headers", nlohmann::json::array()}, {"body", nullptr}};
  }

  void sign_in() {
    auto flow = request_auth();
    auto page = test::http_request(decide(flow, "confirm"));
    ASSERT_EQ(page.status, 200) << page.body;
    // The 200 page alone does not prove a sign-in: in FlowAndCodeExpire the page is 200 and the
    // service still refuses the code. The event is what shows success.
    ASSERT_TRUE(events.wait_for(kAuthenticatedEvent));
  }

  std::unique_ptr<LocalServiceProcess> service;
  test::RecordingEvents events;
  std::shared_ptr<test::RecordingBrowser> browser = std::make_shared<test::RecordingBrowser>();
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  test::ManualClock clock;
  // Declared last and so destroyed first: it holds a raw pointer to events and a time function
  // that reads clock, and both must still exist while it shuts down.
  std::unique_ptr<SignInClient> client;
};

TEST_F(SignInServiceTest, ConfirmSignsInAndTheSessionIsConfirmed) {
  start_service();
  auto flow = request_auth();
  const std::string location = decide(flow, "confirm");
  ASSERT_TRUE(location.starts_with(flow.redirect + "?")) << location;
  auto page = test::http_request(location);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Signed in</h1>"), std::string::npos);
  auto authenticated = events.wait_for(kAuthenticatedEvent);
  ASSERT_TRUE(authenticated);
  EXPECT_EQ(authenticated->payload["user"]["id"], "user-ada");
  // The same redirect again (a reload): already used.
  EXPECT_EQ(test::http_request(location).status, 410);

  auto session = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(session) << session.error().dump();
  EXPECT_EQ((*session)["offline"], false);
  EXPECT_EQ((*session)["user"]["id"], "user-ada");
  EXPECT_TRUE((*session)["session"]["expiresAt"].is_string());

  auto credits = call([&](Reply r) { client->fetch(bridge(1, "/api/credits"), std::move(r)); });
  ASSERT_TRUE(credits) << credits.error().dump();
  EXPECT_EQ((*credits)["status"], 200);
  // The bridge hands the service's body over as text, so it is parsed a second time. The
  // envelope's own code is separate from the HTTP status checked above.
  auto envelope = nlohmann::json::parse((*credits)["body"]["data"].get<std::string>());
  EXPECT_EQ(envelope["code"], 0);
  EXPECT_TRUE(envelope["data"]["balance"].is_number());
  auto info = call([&](Reply r) { client->fetch(bridge(2, "/api/user/info"), std::move(r)); });
  ASSERT_TRUE(info);
  EXPECT_EQ(nlohmann::json::parse((*info)["body"]["data"].get<std::string>())["data"]["id"], "user-ada");
}

TEST_F(SignInServiceTest, DenyAnnouncesAccessDenied) {
  start_service();
  auto flow = request_auth();
  const std::string location = decide(flow, "deny");
  EXPECT_NE(location.find("error=access_denied"), std::string::npos) << location;
  auto page = test::http_request(location);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Sign-in cancelled</h1>"), std::string::npos);
  auto error = events.wait_for(kErrorEvent);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload["code"], "ACCESS_DENIED");
  // The outer dereference unwraps the store's answer. The nullopt inside it means that the store
  // answered and has no such entry.
  EXPECT_EQ(*store->get("session"), std::nullopt);
}

TEST_F(SignInServiceTest, ReusedCodeIsRefusedByTheService) {
  start_service();
  auto flow = request_auth();
  const std::string location = decide(flow, "confirm");
  ASSERT_EQ(test::http_request(location).status, 200);
  // Waiting for the event makes sure the first exchange is complete, so the code is already spent
  // when it is sent again.
  ASSERT_TRUE(events.wait_for(kAuthenticatedEvent));
  // The same code once more, by hand, in a new sign-in: the service knows it was used.
  auto second = request_auth();
  auto again = call([&](Reply r) { client->authenticate(*service_testing::query_value(location, "code"), std::move(r)); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["code"], "INVALID_CODE");
  (void)second;
}

TEST_F(SignInServiceTest, FlowAndCodeExpire) {
  start_service({"--code-life-seconds", "1"});
  auto flow = request_auth();
  // Moves the client's clock only. The service runs on real time, so it still accepts the decision
  // below, and it is the client that answers the redirect with 400.
  clock.advance(std::chrono::seconds(600));
  const std::string location = decide(flow, "confirm");
  auto page = test::http_request(location);
  EXPECT_EQ(page.status, 400);
  auto expired = events.wait_for(kErrorEvent);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->payload["code"], "FLOW_EXPIRED");

  // A code that waited longer than the service allows.
  auto fresh = request_auth();
  const std::string late = decide(fresh, "confirm");
  // The code's life is counted by the service process, which the manual clock cannot reach, so
  // this has to be a real wait: 2.1 seconds against a life of 1 second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The flow is fresh for the client, so the page is 200. The refusal follows as an event once the
  // service has seen the code.
  EXPECT_EQ(test::http_request(late).status, 200);
  // Events are kept for the whole test, so the FLOW_EXPIRED error is still first in the list.
  // Skipping one reaches the second error.
  auto refused = events.wait_for(kErrorEvent, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload["code"], "CODE_EXPIRED");
}

TEST_F(SignInServiceTest, SecondFlowSupersedesTheFirst) {
  start_service();
  auto first = request_auth();
  auto second = request_auth();
  auto superseded = events.wait_for(kErrorEvent);
  ASSERT_TRUE(superseded);
  EXPECT_EQ(superseded->payload["code"], "SUPERSEDED");
  // Has to come before the request to the first redirect, which expects that listener to be gone
  // already.
  client->drain();
  const std::string stale = decide(first, "confirm");
  EXPECT_NE(test::http_request(stale).code, CURLE_OK);  // its listener is closed
  ASSERT_EQ(test::http_request(decide(second, "confirm")).status, 200);
  auto authenticated = events.wait_for(kAuthenticatedEvent);
  ASSERT_TRUE(authenticated);
}

TEST_F(SignInServiceTest, SessionChecksOnlineRejectedAndOffline) {
  start_service();
  sign_in();
  // Unknown to the service (401): removed, signed out.
  auto good = *store->get("session");
  auto record = nlohmann::json::parse(*good);
  record["token"] = "not-a-token";
  ASSERT_TRUE(store->put("session", record.dump()));
  // The altered record is only in the store, so a new client is needed that starts from there and
  // not from the session it has just signed in with.
  make_client();
  auto rejected = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(rejected) << rejected.error().dump();
  // A rejected session is a successful reply holding null, not an error. The reason travels in the
  // signed-out event.
  EXPECT_TRUE(rejected->is_null());
  EXPECT_EQ(events.wait_for(kSignedOutEvent)->payload["reason"], "revoked");
  EXPECT_EQ(*store->get("session"), std::nullopt);

  // The service gone: the stored session, offline.
  ASSERT_TRUE(store->put("session", *good));
  make_client();
  // Stopped only after make_client, so the client is set up for a service that then does not
  // answer. The user in the reply can therefore only come from the stored record.
  ASSERT_EQ(service->stop(), 0);
  auto offline = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(offline) << offline.error().dump();
  EXPECT_EQ((*offline)["offline"], true);
  EXPECT_EQ((*offline)["user"]["id"], "user-ada");
}

TEST_F(SignInServiceTest, SignOutEndsTheSessionOnTheService) {
  start_service();
  sign_in();
  // Read before signing out, since the token is needed afterwards to ask the service directly. The
  // two dereferences unwrap the store's answer and then the optional entry.
  const std::string token = nlohmann::json::parse(**store->get("session"))["token"];
  ASSERT_TRUE(call([&](Reply r) { client->sign_out(std::move(r)); }));
  EXPECT_TRUE(events.wait_for(kSignedOutEvent));
  auto check = service_testing::https_request("GET", service->origin() + "/api/auth/get-session", {"Authorization: Bearer " + token});
  EXPECT_EQ(check.status, 200);
  // For an ended session this endpoint answers 200 with a JSON null, so the status alone would not
  // show that the sign-out reached the service.
  EXPECT_EQ(check.body, "null");
  auto session = call([&](Reply r) { client->get_session(false, std::move(r)); });
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_null());
}

TEST_F(SignInServiceTest, RotatedTokensAreFollowed) {
  start_service({"--rotate-tokens"});
  sign_in();
  // The requests run one after another, so a token replaced along with one reply is the one the
  // next request has to carry.
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto reply = call([&](Reply r) { client->fetch(bridge(id, "/api/credits"), std::move(r)); });
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ((*reply)["status"], 200) << (*reply)["body"].dump();
  }
  client->drain();
  // The stored token is read next, so work left over from the replies gets this pause and a second
  // drain to settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client->drain();
  const std::string token = nlohmann::json::parse(**store->get("session"))["token"];
  auto check = service_testing::https_request("GET", service->origin() + "/api/auth/get-session", {"Authorization: Bearer " + token});
  EXPECT_EQ(check.status, 200);
  // Anything but null means the service still knows the stored token, so the store has kept up
  // with the rotation.
  EXPECT_NE(check.body, "null");
}

TEST_F(SignInServiceTest, APostWithoutABodyIsAnsweredAtOnce) {
  // The page stops a realtime session with a bodyless POST; without a length the server waits for a
  // body until its read time-out and then refuses the request.
  start_service();
  // Bounds the wait: if the service sat waiting for a body, the client would give up after 3
  // seconds and the ASSERT on the reply would fail.
  make_client([](SignInConfig& config) { config.answer_timeout = std::chrono::milliseconds(3000); });
  sign_in();
  auto request = bridge(1, "/api/realtime/sessions/no-such-session/stop");
  request["method"] = "POST";
  auto reply = call([&](Reply r) { client->fetch(request, std::move(r)); });
  ASSERT_TRUE(reply) << reply.error().dump();
  // The session does not exist, so 404 is the wanted answer: the service has read the whole
  // request and looked the session up.
  EXPECT_EQ((*reply)["status"], 404) << (*reply)["body"].dump();
}

TEST_F(SignInServiceTest, AnswerTimeOutWithTheDelayFault) {
  start_service({"--fault-delay-ms", "3000", "--fault-path", "/api/credits"});
  // The client gives up after 1 second, 2 seconds before the delayed answer is due. The fault
  // covers one path only, so signing in is not slowed.
  make_client([](SignInConfig& config) { config.answer_timeout = std::chrono::milliseconds(1000); });
  sign_in();
  auto reply = call([&](Reply r) { client->fetch(bridge(1, "/api/credits"), std::move(r)); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()["message"], "Network error: the auth server did not answer in time");
  // One timed-out request must not spoil the client for the next one.
  auto info = call([&](Reply r) { client->fetch(bridge(2, "/api/user/info"), std::move(r)); });
  EXPECT_TRUE(info) << info.error().dump();
}

TEST_F(SignInServiceTest, CompressedAndOversizedReplies) {
  start_service({"--fault-gzip", "--fault-path", "/api/credits"});
  sign_in();
  auto gzip = call([&](Reply r) { client->fetch(bridge(1, "/api/credits"), std::move(r)); });
  ASSERT_TRUE(gzip) << gzip.error().dump();
  EXPECT_EQ(nlohmann::json::parse((*gzip)["body"]["data"].get<std::string>())["code"], 0);
  // The body has been unpacked by now, so a header still announcing gzip would make the page
  // decode it twice.
  for (const auto& pair : (*gzip)["headers"]) EXPECT_NE(pair[0], "Content-Encoding");

  service.reset();
  start_service({"--fault-oversized", "3000000", "--fault-path", "/api/credits"});
  // The limit is 1,048,576 bytes against a reply of 3,000,000. The whole request has to fail with
  // an error, not return a shortened body.
  make_client([](SignInConfig& config) { config.max_response_bytes = 1 << 20; });
  sign_in();
  auto big = call([&](Reply r) { client->fetch(bridge(2, "/api/credits"), std::move(r)); });
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error()["code"], "BRIDGE_RESPONSE_TOO_LARGE");
}

TEST_F(SignInServiceTest, StreamCancelledMidBody) {
  start_service({"--fault-oversized", "8000000", "--fault-path", "/api/credits"});
  // The body of 8,000,000 bytes is about 122 windows of 65,536, so the cancel is aimed at a stream
  // far from its end.
  make_client([](SignInConfig& config) { config.stream_window_bytes = 64 * 1024; });
  sign_in();
  test::ReplyFuture head;
  // The two numbers differ in use: 5 is the request's id, which fetch_cancel takes, and 9 is the
  // stream's, which names its events.
  client->fetch_stream(bridge(5, "/api/credits"), 9, head.reply());
  auto reply = head.get();
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["streamed"], true);
  // The first stream event shows that the body has begun, so the cancel comes in the middle of it
  // and not before the start.
  ASSERT_TRUE(events.wait_for("auth://stream/9"));
  ASSERT_TRUE(call([&](Reply r) { client->fetch_cancel(5, std::move(r)); }));
  std::optional<nlohmann::ordered_json> end;
  // Polls for up to about 4 seconds, because wait_for matches names only and all events of the
  // stream share one. The closing event is told apart by the "event" key in its payload.
  for (int i = 0; i < 400 && !end; ++i) {
    for (const auto& event : events.events()) {
      if (event.name == "auth://stream/9" && event.payload.contains("event")) end = event.payload;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["event"], "error");
  EXPECT_EQ((*end)["code"], "ABORTED");
}

}  // namespace
}  // namespace mirelvanta::signin
