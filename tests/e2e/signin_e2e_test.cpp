// A whole sign-in in the real window: the page asks the host to sign in, a stand-in browser hands the
// address over, curl confirms on the real local service's page and follows its redirect to the host's
// loopback listener, the session lands in a real Secret Service, and the page then reads the session
// and its credit balance through the request bridge (page -> host -> service -> page).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app_process.hpp"
#include "testing/local_service_process.hpp"

namespace mirelvanta::e2e {
namespace {

namespace service_testing = mirelvanta::local_service::testing;


std::string query_value(const std::string& url, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return {};
  return m[1];
}

TEST(SignInEndToEnd, BrowserSignInThenBridgedRequestsFromThePage) {
  // The program talks to the service origin it was built with: run the service there.
  const std::string origin = MIRELVANTA_SERVICE_ORIGIN;
  std::smatch m;
  if (!std::regex_match(origin, m, std::regex(R"(https://127\.0\.0\.1:(\d+))"))) {
    GTEST_SKIP() << "this build's service origin is not a local service: " << origin;
  }
  auto service = service_testing::LocalServiceProcess::start({"--port", m[1].str()});
  if (!service) GTEST_SKIP() << "the local service cannot listen on " << origin << ": " << service.error();

  TestHome home;
  Keyring keyring(home);
  const std::string script = R"JS(
e2e.host.listen('auth://error', (payload) => e2e.report('auth-error', payload));
e2e.host.listen('auth://authenticated', async (payload) => {
  e2e.report('authenticated', payload);
  const host = e2e.host;
  e2e.report('session', await host.invoke('auth:get_session', { cachedOnly: false }).catch((e) => ({ failed: e })));
  const origin = await host.invoke('get_auth_origin');
  const request = { id: 1, url: origin + '/api/credits', method: 'GET', headers: [['Accept', 'application/json']], body: null };
  e2e.report('credits', await host.invoke('auth:fetch', { request }).catch((e) => ({ failed: e })));
  const forbidden = { id: 2, url: origin + '/api/auth/get-session', method: 'GET', headers: [], body: null };
  e2e.report('forbidden', await host.invoke('auth:fetch', { request: forbidden }).catch((e) => e));
});
(async () => {
  await e2e.loaded;
  e2e.report('started', await e2e.host.invoke('auth:request_auth', { options: {} }));
})();
)JS";
  AppProcess app(home, script, {}, {{"MIRELVANTA_TEST_BROWSER", "true"}});
  auto started = app.report("started");
  ASSERT_TRUE(started) << app.output();
  const std::string url = (*started)["url"];
  ASSERT_TRUE(url.starts_with(origin + "/desktop?")) << url;

  // The user confirms on the service's page; the browser follows the redirect to the listener.
  auto location = (*service)->confirm_sign_in("user-ada", query_value(url, "state"), query_value(url, "code_challenge"),
                                              *service_testing::query_value(url, "redirect_uri"));
  ASSERT_TRUE(location) << location.error();
  auto page = service_testing::https_request("GET", *location);
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("Signed in"), std::string::npos);

  auto authenticated = app.report("authenticated");
  ASSERT_TRUE(authenticated) << app.output();
  EXPECT_EQ((*authenticated)["user"]["id"], "user-ada");
  auto session = app.report("session");
  ASSERT_TRUE(session) << app.output();
  EXPECT_EQ((*session)["offline"], false) << *session;
  EXPECT_EQ((*session)["user"]["name"], "Ada Lovelace") << *session;
  auto credits = app.report("credits");
  ASSERT_TRUE(credits) << app.output();
  EXPECT_EQ((*credits)["status"], 200) << *credits;
  auto envelope = nlohmann::json::parse((*credits)["body"]["data"].get<std::string>());
  EXPECT_EQ(envelope["code"], 0);
  EXPECT_TRUE(envelope["data"]["balance"].is_number());
  auto forbidden = app.report("forbidden");
  ASSERT_TRUE(forbidden) << app.output();
  EXPECT_EQ((*forbidden)["code"], "FORBIDDEN_URL");
  EXPECT_EQ(app.terminate(), 0);
  EXPECT_TRUE(app.reports("auth-error").empty()) << app.output();

  // The token stayed out of the log.
  std::ifstream log_file(home.log_file());
  std::stringstream log;
  log << log_file.rdbuf();
  const std::string token = *service_testing::query_value(*location, "code");
  EXPECT_EQ(log.str().find(token), std::string::npos);
}

}  // namespace
}  // namespace mirelvanta::e2e
