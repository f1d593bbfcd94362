// The sign-in client as a whole under Wine against the real local service over TLS
// (with_local_service.sh starts it; its development CA trusted in the local machine's Root store for
// this test only): the browser opened through the prefix's handler of web links (a stand-in browser
// that confirms on the service's sign-in page), the loopback callback, the token exchange, the
// session in the Credential Manager and in no file, the session check, `fetch` through the bridge
// with the allow-list, sign-out; and the listener refusing a wrong Host header.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/event_emitter.hpp"
#include "signin/client.hpp"
#include "signin/listener.hpp"
#include "windows_test_support.hpp"

namespace mirelvanta::signin {
namespace {

namespace fs = std::filesystem;
using namespace windows_test;  // NOLINT(google-build-using-namespace): the tests' own helpers

class Events final : public EventEmitter {
 public:
  std::expected<void, std::string> emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
    return {};
  }
  std::optional<nlohmann::ordered_json> wait_for(std::string_view name) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::ordered_json> found;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [event, payload] : events_) {
        if (event == name) found = payload;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

CommandResult call(const std::function<void(Reply)>& command) {
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto future = done->get_future();
  command([done](CommandResult result) { done->set_value(std::move(result)); });
  // A guard against a hang only.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return future.get();
}

TEST(WindowsSignIn, BrowserSignInSessionBridgeAndSignOut) {
  ASSERT_FALSE(env("MIRELVANTA_TEST_SERVICE_PORT").empty()) << "run through with_local_service.sh";
  ASSERT_TRUE(trust_ca(true));
  const fs::path out = fs::temp_directory_path() / ("stand-in-" + std::to_string(GetCurrentProcessId()) + ".txt");
  fs::remove(out);
  SetEnvironmentVariableW(L"MIRELVANTA_STAND_IN_OUT", out.wstring().c_str());
  SetEnvironmentVariableW(L"MIRELVANTA_STAND_IN_PLAY", L"confirm");
  HttpsHandler handler;
  ASSERT_TRUE(handler.set(L"\"" + (program_folder() / "stand_in_browser.exe").wstring() + L"\" \"%1\""));

  auto config = derive_config(origin(), "Mirelvanta");
  ASSERT_TRUE(config) << config.error().message;
  auto store = std::shared_ptr<CredentialStore>(make_system_credential_store(config->origin));
  ASSERT_TRUE(store->erase("session"));
  Events events;
  SignInClientOptions options;
  options.config = *config;
  options.store = store;
  options.browser = make_system_browser_opener();
  options.events = &events;
  auto client = std::make_unique<SignInClient>(std::move(options));

  auto started = call([&](Reply reply) { client->request_auth(nlohmann::json::object(), std::move(reply)); });
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ((*started)["opened"], true);
  auto signed_in = events.wait_for(kAuthenticatedEvent);
  ASSERT_TRUE(signed_in) << read_text(out).value_or("(the stand-in browser wrote nothing)");
  EXPECT_EQ((*signed_in)["user"]["id"], "user-ada");
  // The browser got the sign-in page's address and the app's listener answered its redirect.
  for (int i = 0; i < 100 && read_text(out).value_or("").find('\n') == std::string::npos; ++i) Sleep(50);
  const std::string played = read_text(out).value_or("");
  EXPECT_TRUE(played.starts_with(origin() + "/desktop?client_id=com.mirelvanta.desktop&state=")) << played;
  EXPECT_TRUE(played.ends_with("\n200")) << played;

  // The session: in the Credential Manager, in no file of the user's data.
  auto stored = store->get("session");
  ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error().message);
  const auto record = nlohmann::json::parse(**stored);
  const std::string token = record["token"];
  ASSERT_FALSE(token.empty());
  for (const wchar_t* variable : {L"LOCALAPPDATA", L"APPDATA"}) {
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(variable, folder, MAX_PATH), 0U);
    auto found = file_holding(folder, token);
    EXPECT_FALSE(found) << found->string();
  }

  auto session = call([&](Reply reply) { client->get_session(false, std::move(reply)); });
  ASSERT_TRUE(session) << session.error().dump();
  EXPECT_EQ((*session)["offline"], false);
  EXPECT_EQ((*session)["user"]["id"], "user-ada");

  // The bridge: an allowed address with the session's token, and one outside the allow-list.
  const nlohmann::json credits{{"id", 1U}, {"url", origin() + "/api/credits"}, {"method", "GET"}};
  auto reply = call([&](Reply r) { client->fetch(credits, std::move(r)); });
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["status"], 200);
  EXPECT_EQ((*reply)["body"]["encoding"], "text");
  const nlohmann::json outside{{"id", 2U}, {"url", origin() + "/api/auth/get-session"}, {"method", "GET"}};
  auto refused = call([&](Reply r) { client->fetch(outside, std::move(r)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "FORBIDDEN_URL");

  auto signed_out = call([&](Reply r) { client->sign_out(std::move(r)); });
  ASSERT_TRUE(signed_out) << signed_out.error().dump();
  auto announced = events.wait_for(kSignedOutEvent);
  ASSERT_TRUE(announced);
  EXPECT_EQ((*announced)["reason"], "signed-out");
  EXPECT_EQ(*store->get("session"), std::nullopt);
  // The service ended it too: a copy of the old session put back (without the sign-out mark, which
  // alone would refuse it here) is refused by the service.
  client.reset();
  ASSERT_TRUE(store->erase("signed-out"));
  ASSERT_TRUE(store->put("session", record.dump()));
  auto again = call([&](Reply r) {
    SignInClientOptions later;
    later.config = *config;
    later.store = store;
    later.events = &events;
    client = std::make_unique<SignInClient>(std::move(later));
    client->get_session(false, std::move(r));
  });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
  client.reset();
  EXPECT_EQ(*store->get("session"), std::nullopt);
  fs::remove(out);
  trust_ca(false);
}

// One HTTP/1.1 request over winsock; the status of the answer (0: none).
int request_status(unsigned short port, const std::string& request) {
  SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  int status = 0;
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(sock, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    std::string answer;
    char buffer[4096];
    for (int got; (got = recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::stoi(answer.substr(9, 3));
  }
  closesocket(sock);
  return status;
}

TEST(WindowsSignIn, ListenerRefusesAWrongHostAndTakesTheCallback) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  std::atomic<int> judged{0};
  auto listener = LoopbackListener::start("Mirelvanta", [&](const CallbackParams& params) {
    ++judged;
    return params.state == std::optional<std::string>("s1") ? CallbackVerdict::Accepted : CallbackVerdict::Mismatch;
  });
  ASSERT_TRUE(listener) << listener.error();
  const std::string port = std::to_string((*listener)->port());
  const std::string target = "GET /auth/callback?code=c1&state=s1 HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"another host", target + "Host: evil.test:" + port + "\r\n\r\n", 400},
      {"localhost instead of the address", target + "Host: localhost:" + port + "\r\n\r\n", 400},
      {"no host", target + "\r\n", 400},
      {"two hosts", target + "Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 400},
      {"not a GET", "POST /auth/callback?code=c1&state=s1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n", 405},
      {"another path", "GET /other HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_status((*listener)->port(), c.request), c.status);
  }
  EXPECT_EQ(judged, 0);
  EXPECT_EQ(request_status((*listener)->port(), target + "Host: 127.0.0.1:" + port + "\r\n\r\n"), 200);
  EXPECT_EQ(judged, 1);
  (*listener)->close();
  EXPECT_EQ(request_status((*listener)->port(), target + "Host: 127.0.0.1:" + port + "\r\n\r\n"), 0);
  WSACleanup();
}

}  // namespace
}  // namespace mirelvanta::signin
