// The realtime endpoint as a client meets it: the real service process, a WebSocket client over real
// TLS that trusts only the development CA, sessions made through the service's own API.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <turbojpeg.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/crypto.hpp"
#include "realtime/control.hpp"
#include "realtime/realtime_server.hpp"
#include "store/store.hpp"
#include "testing/local_service_process.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Json = nlohmann::json;
using namespace mirelvanta::local_service;
using namespace mirelvanta::local_service::testing;

const std::string kFaceSwap = "视频中角色替换成参考图中角色";
const std::string kRestyle = "视频风格变为参考图指定的风格";

// A camera-like frame without a face: a colour gradient with a moving bar, as JPEG.
std::string make_frame(int width, int height, int phase) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      bool bar = ((x + phase * 7) / 24) % 5 == 0;
      p[0] = static_cast<unsigned char>(bar ? 240 : 40 + x * 150 / width);
      p[1] = static_cast<unsigned char>(60 + y * 120 / height);
      p[2] = static_cast<unsigned char>(bar ? 30 : 180 - x * 100 / width);
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

struct Message {
  bool binary = false;
  std::string data;
  Json json() const { return Json::parse(data, nullptr, false); }
};

// A WebSocket client over TLS trusting only the development CA. Reads give up after 20 s.
class Client {
 public:
  std::optional<std::string> connect(int port, bool subprotocol = true) {
    tls_.load_verify_file(ca_file().string());
    tls_.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return "connect: " + ec.message();
    timeval timeout{20, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return "tls: " + ec.message();
    if (subprotocol) {
      ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, realtime::kSubprotocol);
      }));
    }
    websocket::response_type response;
    ws_.handshake(response, "127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) return "websocket: " + ec.message();
    if (subprotocol && response[beast::http::field::sec_websocket_protocol] != realtime::kSubprotocol) {
      return "the server did not agree to the subprotocol";
    }
    ws_.read_message_max(64u << 20);
    return std::nullopt;
  }

  bool send_text(const Json& message) { return send(message.dump(), false); }
  bool send(const std::string& data, bool binary) {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(net::buffer(data), ec);
    return !ec;
  }

  // The next message, or nullopt once the connection is closed (then close_code() says how).
  std::optional<Message> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      closed_ = true;
      return std::nullopt;
    }
    return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  // The next text message, skipping frames and "dropped" notes.
  std::optional<Json> read_control() {
    while (auto m = read()) {
      if (m->binary) continue;
      auto json = m->json();
      if (json.value("type", "") != "dropped") return json;
    }
    return std::nullopt;
  }

  // Reads until the connection closes; answers the last control message before the close.
  std::optional<Json> read_until_closed() {
    std::optional<Json> last;
    while (auto m = read()) {
      if (!m->binary) last = m->json();
    }
    return last;
  }

  int close_code() const { return closed_ ? ws_.reason().code : -1; }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  websocket::stream<beast::ssl_stream<tcp::socket>>& stream() { return ws_; }

 private:
  net::io_context ioc_;
  ssl::context tls_{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_{ioc_, tls_};
  bool closed_ = false;
};

struct Created {
  std::string id;
  std::string api_key;
  std::string bind_token;
};

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LocalServiceProcess::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
    ASSERT_GT(service_->realtime_port(), 0);
    EXPECT_EQ(service_->realtime_origin(), "wss://127.0.0.1:" + std::to_string(service_->realtime_port()));
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& token, const Json& body) {
    return https_request(method, service_->origin() + path,
                         {"Authorization: Bearer " + token, "Content-Type: application/json"},
                         body.is_null() ? std::string() : body.dump());
  }

  Created create(const std::string& token, const std::string& model = "xmax-realtime") {
    auto reply = call("POST", "/api/realtime/sessions", token,
                      {{"model", model}, {"prompt", kRestyle}, {"refImageUrl", demo("xmax-chatx-image-2.webp")}});
    auto body = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return {};
    auto data = body["data"];
    return {data["sessionId"], data["connection"]["apiKey"], data["connection"]["bindToken"]};
  }

  HttpReply bind(const std::string& token, const Created& s, const std::string& uid) {
    return call("POST", "/api/realtime/sessions/" + s.id + "/bind", token, {{"sessionUid", uid}, {"bindToken", s.bind_token}});
  }

  std::string demo(const std::string& name) { return service_->origin() + "/demos/" + name; }

  // Connects and authenticates; answers the ready message.
  Json open(Client& client, const std::string& api_key) {
    auto failed = client.connect(service_->realtime_port());
    EXPECT_FALSE(failed) << *failed;
    client.send_text({{"type", "auth"}, {"apiKey", api_key}});
    return client.read_control().value_or(Json());
  }

  void expect_service_alive() {
    auto reply = https_request("GET", service_->origin() + "/demos/portrait-02.webp");
    EXPECT_TRUE(reply.status == 200 || reply.status == 404) << reply.error;
    Client client;
    EXPECT_FALSE(client.connect(service_->realtime_port()));
  }

  std::unique_ptr<LocalServiceProcess> service_;
};

void expect_failure(const std::optional<Json>& last, const std::string& code) {
  ASSERT_TRUE(last.has_value()) << "no state before the close";
  EXPECT_EQ((*last)["type"], "state") << last->dump();
  EXPECT_EQ((*last)["state"], "failed") << last->dump();
  EXPECT_EQ((*last)["reason"]["kind"], "failure") << last->dump();
  EXPECT_EQ((*last)["reason"]["code"], code) << last->dump();
  EXPECT_FALSE((*last)["reason"].value("message", "").empty());
}

TEST(RealtimeReference, OnlyTheServicesOwnDemoAndUploadUrlsResolve) {
  realtime::ServerOptions options;
  options.service_origin = "https://127.0.0.1:8787";
  options.demos_dir = "/demos";
  options.uploads_dir = "/data/uploads";
  struct Case {
    std::string url;
    std::string file;  // empty: refused
  } cases[] = {
      {"https://127.0.0.1:8787/demos/portrait-02.webp", "/demos/portrait-02.webp"},
      {"https://127.0.0.1:8787/uploads/AbC_-9.png", "/data/uploads/AbC_-9.png"},
      {"https://127.0.0.1:8787/demos/../secret.key", ""},
      {"https://127.0.0.1:8787/demos/a..b.webp", ""},
      {"https://127.0.0.1:8787/uploads/../../etc/passwd", ""},
      {"https://127.0.0.1:8787/uploads/x.gif", ""},
      {"https://127.0.0.1:8787/demos/portrait-02.webp?x=1", ""},
      {"https://127.0.0.1:87870/demos/portrait-02.webp", ""},
      {"https://127.0.0.1:8787@evil.test/demos/portrait-02.webp", ""},
      {"https://example.test/demos/portrait-02.webp", ""},
      {"http://127.0.0.1:8787/demos/portrait-02.webp", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto file = realtime::resolve_reference(c.url, options);
    if (c.file.empty()) {
      EXPECT_FALSE(file) << c.url << " -> " << file->string();
    } else {
      ASSERT_TRUE(file) << c.url << ": " << file.error();
      EXPECT_EQ(file->string(), c.file);
    }
  }
}

TEST_F(RealtimeTest, GoodSessionProcessesFramesReportsItsIdAndChangesContextLive) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  Client client;
  auto ready = open(client, session.api_key);
  ASSERT_EQ(ready["type"], "ready") << ready.dump();
  auto uid = ready["sessionID"].get<std::string>();
  EXPECT_FALSE(uid.empty());
  const bool effects = ready["effects"].get<bool>();

  // The bind accepts only the session id the endpoint reported.
  EXPECT_EQ(bind(*token, session, "someone-else").status, 409);
  auto bound = bind(*token, session, uid);
  ASSERT_EQ(bound.status, 200) << bound.body;

  // Before any context a frame comes back unchanged.
  auto frame = make_frame(320, 180, 0);
  ASSERT_TRUE(client.send(frame, true));
  auto echoed = client.read();
  ASSERT_TRUE(echoed && echoed->binary);
  EXPECT_EQ(echoed->data, frame);

  ASSERT_TRUE(client.send_text({{"type", "start"},
                                {"context", {{"prompt", kRestyle}, {"referencePath", demo("xmax-chatx-image-2.webp")}}}}));
  auto state = client.read_control();
  ASSERT_TRUE(state);
  if (!effects) {
    EXPECT_EQ((*state)["type"], "error") << state->dump();
    EXPECT_EQ((*state)["code"], "effects_unavailable");
    return;
  }
  ASSERT_EQ((*state)["type"], "state") << state->dump();
  EXPECT_EQ((*state)["state"], "generating");

  // Two frames in flight at most; each is answered by a processed frame or a "dropped" note.
  int processed = 0, changed = 0, in_flight = 0, sent = 0;
  while (processed + 0 < 8) {
    while (in_flight < 2 && sent < 12) {
      ASSERT_TRUE(client.send(make_frame(320, 180, sent), true));
      ++sent;
      ++in_flight;
    }
    auto m = client.read();
    ASSERT_TRUE(m) << "closed with " << client.close_code();
    --in_flight;
    if (m->binary) {
      ++processed;
      EXPECT_GT(m->data.size(), 100u);
      if (m->data != make_frame(320, 180, sent - in_flight - 1)) ++changed;
    } else {
      EXPECT_EQ(m->json()["type"], "dropped") << m->data;
    }
    if (sent == 12 && in_flight == 0) break;
  }
  EXPECT_GT(processed, 0);
  EXPECT_EQ(changed, processed) << "restyle changes every frame";
  while (in_flight-- > 0) ASSERT_TRUE(client.read());

  // The context changes on the same connection: faceSwap leaves a faceless frame as it is.
  ASSERT_TRUE(client.send_text(
      {{"type", "start"}, {"context", {{"prompt", kFaceSwap}, {"referencePath", demo("portrait-02.webp")}}}}));
  state = client.read_control();
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["state"], "generating") << state->dump();
  EXPECT_EQ((*state)["context"]["prompt"], kFaceSwap);
  auto faceless = make_frame(320, 180, 3);
  ASSERT_TRUE(client.send(faceless, true));
  auto unchanged = client.read();
  ASSERT_TRUE(unchanged && unchanged->binary);
  EXPECT_EQ(unchanged->data, faceless);

  // A reference from elsewhere is refused and the context in force stays.
  ASSERT_TRUE(client.send_text(
      {{"type", "start"}, {"context", {{"prompt", kRestyle}, {"referencePath", "https://example.test/x.webp"}}}}));
  auto refused = client.read_control();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["type"], "error");
  EXPECT_EQ((*refused)["code"], "invalid_reference");
  ASSERT_TRUE(client.send(faceless, true));
  unchanged = client.read();
  ASSERT_TRUE(unchanged && unchanged->binary);
  EXPECT_EQ(unchanged->data, faceless);

  client.close();
  expect_service_alive();
}

TEST_F(RealtimeTest, RefusedConnectionsGetAFailureStateThenACloseCode) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);

  struct Case {
    std::string name;
    bool subprotocol;
    std::vector<std::pair<std::string, bool>> messages;  // sent in order: data, binary
    int close_code;
    std::string reason;
  } cases[] = {
      {"unknown key", true, {{R"({"type":"auth","apiKey":"not-a-key"})", false}}, realtime::kCloseBadKey, "invalid_key"},
      {"no key first", true, {{R"({"type":"start"})", false}}, realtime::kCloseBadKey, "invalid_key"},
      {"frame before the key", true, {{make_frame(64, 64, 0), true}}, realtime::kCloseBadKey, "invalid_key"},
      {"not JSON", true, {{"{{{ garbage", false}}, realtime::kCloseMalformed, "malformed"},
      {"no subprotocol", false, {}, realtime::kCloseMalformed, "unsupported_protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    auto failed = client.connect(service_->realtime_port(), c.subprotocol);
    ASSERT_FALSE(failed) << *failed;
    for (const auto& [data, binary] : c.messages) client.send(data, binary);
    expect_failure(client.read_until_closed(), c.reason);
    EXPECT_EQ(client.close_code(), c.close_code);
  }

  // The key still works once; a second connection with it is refused.
  Client first;
  ASSERT_EQ(open(first, session.api_key)["type"], "ready");
  Client second;
  auto failed = second.connect(service_->realtime_port());
  ASSERT_FALSE(failed) << *failed;
  second.send_text({{"type", "auth"}, {"apiKey", session.api_key}});
  expect_failure(second.read_until_closed(), "key_used");
  EXPECT_EQ(second.close_code(), realtime::kCloseKeyUsedOrExpired);

  // Malformed input on an open session: garbage bytes as a frame, a start without context.
  ASSERT_TRUE(first.send(std::string(3000, '\x7f') + "garbage", true));
  expect_failure(first.read_until_closed(), "invalid_image");
  EXPECT_EQ(first.close_code(), realtime::kCloseMalformed);

  expect_service_alive();
}

TEST_F(RealtimeTest, StoppedSessionsKeyIsExpired) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  ASSERT_EQ(call("POST", "/api/realtime/sessions/" + session.id + "/stop", *token, Json()).status, 200);
  Client client;
  auto failed = client.connect(service_->realtime_port());
  ASSERT_FALSE(failed) << *failed;
  client.send_text({{"type", "auth"}, {"apiKey", session.api_key}});
  expect_failure(client.read_until_closed(), "key_expired");
  EXPECT_EQ(client.close_code(), realtime::kCloseKeyUsedOrExpired);
}

TEST_F(RealtimeTest, StoppingTheSessionThroughTheApiClosesTheConnection) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  Client client;
  auto ready = open(client, session.api_key);
  ASSERT_EQ(ready["type"], "ready") << ready.dump();
  ASSERT_EQ(bind(*token, session, ready["sessionID"]).status, 200);
  ASSERT_TRUE(client.send_text({{"type", "start"},
                                {"context", {{"prompt", kRestyle}, {"referencePath", demo("xmax-chatx-image-2.webp")}}}}));
  ASSERT_TRUE(client.read_control());
  ASSERT_EQ(call("POST", "/api/realtime/sessions/" + session.id + "/stop", *token, Json()).status, 200);
  expect_failure(client.read_until_closed(), "session_ended");
  EXPECT_EQ(client.close_code(), realtime::kCloseSessionEnded);
}

TEST_F(RealtimeTest, TheServiceStopsInOrderWithAConnectionOpen) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  Client client;
  ASSERT_EQ(open(client, session.api_key)["type"], "ready");
  ASSERT_TRUE(client.send(make_frame(320, 180, 1), true));
  EXPECT_EQ(service_->stop(), 0);
}

TEST_F(RealtimeTest, OversizedMessagesCloseWith1009) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  Client frame_client;
  ASSERT_EQ(open(frame_client, session.api_key)["type"], "ready");
  frame_client.send(std::string((2u << 20) + 1, '\x55'), true);
  frame_client.read_until_closed();
  EXPECT_EQ(frame_client.close_code(), realtime::kCloseTooBig);

  auto second = create(*service_->sign_in("user-grace"));
  Client control_client;
  ASSERT_EQ(open(control_client, second.api_key)["type"], "ready");
  Json start{{"type", "start"}, {"context", {{"prompt", std::string(20000, 'p')}, {"referencePath", "x"}}}};
  control_client.send_text(start);
  expect_failure(control_client.read_until_closed(), "message_too_big");
  EXPECT_EQ(control_client.close_code(), realtime::kCloseTooBig);
  expect_service_alive();
}

TEST_F(RealtimeTest, ConnectionClosedInTheMiddleOfAFrame) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  Client client;
  ASSERT_EQ(open(client, session.api_key)["type"], "ready");
  // A masked binary frame header announcing 100000 bytes, then 1000 of them, then the socket goes.
  std::string raw{'\x82', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) raw.push_back(static_cast<char>((100000ull >> shift) & 0xff));
  raw += std::string("\x11\x22\x33\x44", 4) + std::string(1000, 'x');
  net::write(client.stream().next_layer(), net::buffer(raw));
  beast::get_lowest_layer(client.stream()).close();
  expect_service_alive();
  // The session can still be looked at and stopped through the API.
  EXPECT_EQ(call("POST", "/api/realtime/sessions/" + session.id + "/stop", *token, Json()).status, 200);
}

// A page that crashes leaves without stopping its session. Its key cannot connect again, so the
// session ends when the connection goes, whether it was bound yet or not; until then it still
// counts as the user's one open session.
TEST_F(RealtimeTest, ConnectionGoneWithoutAStopEndsTheSessionSoTheUserCanStartAgain) {
  auto token = service_->sign_in("user-ada");
  ASSERT_TRUE(token) << token.error();
  const Json request{{"model", "xmax-realtime"}, {"prompt", kRestyle}, {"refImageUrl", demo("xmax-chatx-image-2.webp")}};
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound (live)" : "connected, not bound");
    auto session = create(*token);
    auto client = std::make_unique<Client>();
    auto ready = open(*client, session.api_key);
    ASSERT_EQ(ready["type"], "ready") << ready.dump();
    if (bound) {
      ASSERT_EQ(bind(*token, session, ready["sessionID"]).status, 200);
    }
    EXPECT_EQ(call("POST", "/api/realtime/sessions", *token, request).status, 409);

    beast::get_lowest_layer(client->stream()).close();
    client.reset();
    auto state = [&] {
      auto store = store::Store::open(service_->database_file());
      if (!store) return std::string("no store: ") + store.error();
      auto s = (*store)->realtime(session.id);
      return s && *s ? (*s)->state + "/" + (*s)->ended_reason : std::string("no session");
    };
    for (int i = 0; i < 200 && state() != "ended/disconnected"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state(), "ended/disconnected");
    // Its key is spent, and the user can start a new session.
    Client again;
    ASSERT_FALSE(again.connect(service_->realtime_port()));
    again.send_text({{"type", "auth"}, {"apiKey", session.api_key}});
    auto refused = again.read_until_closed();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["state"], "failed") << refused->dump();
    auto next = create(*token);
    EXPECT_FALSE(next.id.empty());
    ASSERT_EQ(call("POST", "/api/realtime/sessions/" + next.id + "/stop", *token, Json()).status, 200);
    // Stopping the ended one is still harmless.
    EXPECT_EQ(call("POST", "/api/realtime/sessions/" + session.id + "/stop", *token, Json()).status, 200);
  }
}

TEST_F(RealtimeTest, BalanceRunningOutEndsGenerationWithAFailureState) {
  {
    auto store = store::Store::open(service_->database_file());
    ASSERT_TRUE(store) << store.error();
    // user-grace keeps 1.5 credits: one second of faceSwap, then the balance cannot pay the next.
    ASSERT_TRUE((*store)->add_credits("user-grace", -18'500, "test"));
  }
  auto token = service_->sign_in("user-grace");
  ASSERT_TRUE(token) << token.error();
  auto session = create(*token);
  Client client;
  auto ready = open(client, session.api_key);
  ASSERT_EQ(ready["type"], "ready") << ready.dump();
  if (!ready["effects"].get<bool>()) GTEST_SKIP() << "this build has no effects engine, so nothing is generated";
  ASSERT_EQ(bind(*token, session, ready["sessionID"]).status, 200);
  ASSERT_TRUE(client.send_text({{"type", "start"},
                                {"context", {{"prompt", kRestyle}, {"referencePath", demo("xmax-chatx-image-2.webp")}}}}));
  // Frames keep coming until the endpoint ends the session.
  std::optional<Json> last;
  for (int i = 0; i < 400; ++i) {
    if (!client.send(make_frame(160, 90, i), true)) break;
    auto m = client.read();
    if (!m) break;
    if (!m->binary) last = m->json();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto rest = client.read_until_closed();
  if (rest) last = rest;
  expect_failure(last, "insufficient_credits");
  EXPECT_EQ(client.close_code(), realtime::kCloseBalanceOut);

  auto credits = Json::parse(call("GET", "/api/credits", *token, Json()).body, nullptr, false);
  EXPECT_EQ(credits["data"]["balance"], 0.5) << credits.dump();
  auto store = store::Store::open(service_->database_file());
  ASSERT_TRUE(store);
  auto s = (*store)->realtime(session.id);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->state, "ended");
  EXPECT_EQ((*s)->ended_reason, "insufficient_credits");
  expect_service_alive();
}


// A session of a new user (one active session per user) with a fresh key, made in the store; answers the key.
std::string make_realtime_key(store::Store& store) {
  std::string key = "key-" + random_token(12);
  auto user = store.create_user("Test", random_token(6) + "@example.test", "member", 10'000);
  EXPECT_TRUE(user) << user.error();
  if (!user) return key;
  store::NewRealtimeSession s;
  s.id = "rs_" + random_token(8);
  s.idempotency_key = random_token(8);
  s.model = "xmax-realtime";
  s.prompt = kRestyle;
  s.ref_image_url = "https://127.0.0.1:1/demos/a.webp";
  s.api_key_hash = sha256_hex(key);
  s.rate_millis = 0;
  s.billing_enabled = false;
  auto made = store.create_realtime(user->id, s, store::now_ms());
  EXPECT_TRUE(made);
  return key;
}

// An endpoint on a free port that sends frames back unchanged, with its demos and uploads in `dir`.
realtime::ServerOptions endpoint_options(const std::filesystem::path& dir) {
  realtime::ServerOptions options;
  options.port = 0;
  options.tls_dir = ca_file().parent_path();
  options.demos_dir = dir;
  options.uploads_dir = dir;
  options.service_origin = "https://127.0.0.1:1";
  options.pass_through = true;
  return options;
}

// The limits that take long with the service's defaults, on an endpoint in this process with small
// ones: the time to the key, the number of connections, the frame rate.
class RealtimeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rt-limits-" + random_token(6));
    std::filesystem::create_directories(dir_);
    auto store = store::Store::open(dir_ / "store.sqlite3");
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
    auto options = endpoint_options(dir_);
    options.limits.auth_timeout = std::chrono::milliseconds(300);
    options.limits.max_connections = 2;
    options.limits.max_fps = 4;
    auto server = realtime::RealtimeServer::create(options, *store_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto port = server_->bind();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string make_key() { return make_realtime_key(*store_); }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<realtime::RealtimeServer> server_;
  int port_ = 0;
};

TEST_F(RealtimeLimitsTest, NoKeyInTimeIsAFailureAndClose4408) {
  Client client;
  ASSERT_FALSE(client.connect(port_));
  expect_failure(client.read_until_closed(), "auth_timeout");
  EXPECT_EQ(client.close_code(), realtime::kCloseAuthTimeout);
  // A key that comes in time is not timed out afterwards.
  Client in_time;
  ASSERT_FALSE(in_time.connect(port_));
  in_time.send_text({{"type", "auth"}, {"apiKey", make_key()}});
  auto ready = in_time.read_control();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "ready") << ready->dump();
  EXPECT_EQ((*ready)["effects"], false);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto frame = make_frame(64, 48, 1);
  ASSERT_TRUE(in_time.send(frame, true));
  auto echoed = in_time.read();
  ASSERT_TRUE(echoed && echoed->binary);
  EXPECT_EQ(echoed->data, frame);
}

TEST_F(RealtimeLimitsTest, ConnectionsOverTheLimitAreToldToTryLater) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<Client>());
    ASSERT_FALSE(open.back()->connect(port_));
    open.back()->send_text({{"type", "auth"}, {"apiKey", make_key()}});
    auto ready = open.back()->read_control();
    ASSERT_TRUE(ready);
    ASSERT_EQ((*ready)["type"], "ready");
  }
  Client third;
  ASSERT_FALSE(third.connect(port_));
  expect_failure(third.read_until_closed(), "too_many_connections");
  EXPECT_EQ(third.close_code(), realtime::kCloseTryLater);
  // A place freed is a place again.
  open.front()->close();
  open.erase(open.begin());
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    Client again;
    ASSERT_FALSE(again.connect(port_));
    again.send_text({{"type", "auth"}, {"apiKey", make_key()}});
    auto reply = again.read_control();
    admitted = reply && (*reply)["type"] == "ready";
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(admitted);
}

TEST_F(RealtimeLimitsTest, FramesOverTheRateAreAnsweredWithDropped) {
  Client client;
  ASSERT_FALSE(client.connect(port_));
  client.send_text({{"type", "auth"}, {"apiKey", make_key()}});
  ASSERT_EQ(client.read_control().value_or(Json())["type"], "ready");
  // One frame at a time, each answered before the next: nothing is replaced, so every `dropped`
  // is the rate limit's.
  auto frame = make_frame(64, 48, 2);
  int processed = 0, dropped = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(client.send(frame, true));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    if (answer->binary) {
      ++processed;
    } else {
      EXPECT_EQ(answer->json()["type"], "dropped") << answer->data;
      ++dropped;
    }
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(processed + dropped, 12);
  // At most 4 in each started second (a slow machine may span more than one).
  EXPECT_LE(processed, 4 * (seconds + 1)) << "processed " << processed << " in " << seconds << " s";
  EXPECT_GE(processed, 4);
  if (seconds == 0) {
    EXPECT_EQ(dropped, 8);
  }
}

TEST_F(RealtimeLimitsTest, PassThroughAnswersStartAndSendsFramesBackUnchanged) {
  Client client;
  ASSERT_FALSE(client.connect(port_));
  client.send_text({{"type", "auth"}, {"apiKey", make_key()}});
  ASSERT_EQ(client.read_control().value_or(Json())["type"], "ready");
  // The reference is still checked: the file must exist among the demos.
  client.send_text({{"type", "start"}, {"context", {{"prompt", kFaceSwap}, {"referencePath", "https://127.0.0.1:1/demos/none.webp"}}}});
  auto refused = client.read_control();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "invalid_reference");
  { std::ofstream(dir_ / "a.webp") << "RIFF"; }
  client.send_text({{"type", "start"}, {"context", {{"prompt", kFaceSwap}, {"referencePath", "https://127.0.0.1:1/demos/a.webp"}}}});
  auto generating = client.read_control();
  ASSERT_TRUE(generating);
  EXPECT_EQ((*generating)["state"], "generating") << generating->dump();
  auto frame = make_frame(64, 48, 3);
  ASSERT_TRUE(client.send(frame, true));
  auto echoed = client.read();
  ASSERT_TRUE(echoed && echoed->binary);
  EXPECT_EQ(echoed->data, frame);
}

// Stopping the endpoint while every connection's worker has frames to process: stop() must have ended the
// workers before the endpoint frees what they use (their connection's executor in the endpoint's
// io_context). The endpoints run on one CPU, where the stopping thread most often overtakes a worker
// that is still on its way out: the sanitizer builds then report the use after free.
TEST_F(RealtimeLimitsTest, StoppingWhileWorkersAreBusyEndsThemBeforeFreeingWhatTheyUse) {
  auto options = endpoint_options(dir_);
  options.limits.max_fps = 1000;

  // This thread, and the endpoint's threads it starts, on the first CPU it may use; as before afterwards.
  struct OneCpu {
    cpu_set_t before;
    bool pinned = false;
    OneCpu() {
      if (sched_getaffinity(0, sizeof before, &before) != 0) return;
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
          CPU_SET(cpu, &one);
          break;
        }
      }
      pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
      if (pinned) sched_setaffinity(0, sizeof before, &before);
    }
  } one_cpu;
  ASSERT_TRUE(one_cpu.pinned);
  const auto frame = make_frame(64, 48, 4);
  { std::ofstream(dir_ / "large.webp", std::ios::binary) << std::string(8u << 20, 'R'); }
  const std::string reference = "https://127.0.0.1:1/demos/large.webp";
  constexpr int kRounds = 8, kClients = 6, kFramesEach = 8;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    auto server = realtime::RealtimeServer::create(options, *store_);
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE((*server)->bind());
    (*server)->start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      const auto key = make_realtime_key(*store_);
      clients.push_back(std::make_unique<Client>());
      ASSERT_FALSE(clients.back()->connect((*server)->port()));
      clients.back()->send_text({{"type", "auth"}, {"apiKey", key}});
      ASSERT_EQ(clients.back()->read_control().value_or(Json())["type"], "ready");
    }
    // Every worker is reading a large reference, with frames waiting, and answers nobody reads, as the
    // endpoint stops.
    for (int n = 0; n < kFramesEach; ++n) {
      for (auto& client : clients) {
        ASSERT_TRUE(client->send_text({{"type", "start"}, {"context", {{"prompt", kFaceSwap}, {"referencePath", reference}}}}));
        ASSERT_TRUE(client->send(frame, true));
      }
    }
    server->reset();
    // Gone with the endpoint: each connection ends (after what was already sent), none hangs.
    for (auto& client : clients) {
      client->read_until_closed();
      EXPECT_NE(client->close_code(), -1) << "round " << round;
    }
  }
}

// Control messages, apart from the sockets.
TEST(RealtimeControl, MessagesAreParsedOrRefusedWithTheirCloseCode) {
  struct Case {
    std::string text;
    bool authenticated;
    std::string expect;  // "auth:<key>", "start:<prompt>|<ref>", or "<close code> <failure code>"
  } cases[] = {
      {R"({"type":"auth","apiKey":"k1"})", false, "auth:k1"},
      {R"({"type":"auth","apiKey":""})", false, "auth:"},
      {R"({"type":"auth","apiKey":5})", false, "4001 invalid_key"},
      {R"({"type":"start","context":{"prompt":"p","referencePath":"r"}})", false, "4001 invalid_key"},
      {R"({"type":"start","context":{"prompt":"p","referencePath":"r"}})", true, "start:p|r"},
      {R"({"type":"start","context":{"prompt":"p"}})", true, "4400 malformed"},
      {R"({"type":"start","context":[1]})", true, "4400 malformed"},
      {R"({"type":"start"})", true, "4400 malformed"},
      {R"({"type":"auth","apiKey":"k"})", true, "4400 malformed"},
      {R"({"type":"stop"})", true, "4400 malformed"},
      {R"({"type":7})", true, "4400 malformed"},
      {R"([1,2])", false, "4400 malformed"},
      {"", false, "4400 malformed"},
      {"{\"type\":\"auth\",\"apiKey\":\"\xff\xfe\"}", false, "4400 malformed"},
      {std::string(200, '['), true, "4400 malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto parsed = realtime::parse_control(c.text, c.authenticated);
    std::string got;
    if (!parsed) {
      got = std::to_string(parsed.error().close_code) + " " + parsed.error().code;
      EXPECT_FALSE(parsed.error().message.empty());
    } else if (auto* a = std::get_if<realtime::AuthMessage>(&*parsed)) {
      got = "auth:" + a->api_key;
    } else {
      const auto& st = std::get<realtime::StartMessage>(*parsed);
      got = "start:" + st.prompt + "|" + st.reference_url;
    }
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace
