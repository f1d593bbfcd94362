// The /api endpoints, uploads, static files and faults of the real service over TLS.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace mirelvanta::local_service::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs every test against its own service process, which SetUp starts on a fresh temporary data
// folder. A test signs in for a token, sends requests through call or create, and judges the
// replies with data_of for successes and expect_envelope_error for failures. Tests that need fault
// flags or a kept folder call start again; this replaces the process, and with a new folder the
// earlier tokens and sessions are gone. State lives on within a test, so order matters: an open
// realtime session blocks the same user's next create under another key until it is stopped.
constexpr const char* kRef = "https://127.0.0.1/demos/portrait-02.webp";

// The model is the one part that callers vary here. The reference has to be https, because a
// plain-http one is answered with invalid_request.
Json create_body(const std::string& model = "xmax-realtime") {
  return Json{{"model", model}, {"prompt", "swap"}, {"refImageUrl", kRef}};
}

// A multipart form with one part per file: (part name, file name, media type, bytes).
std::pair<std::string, std::string> multipart(
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& parts) {
  // A fixed boundary works as long as no payload contains it, which holds for the generated bytes
  // used below. The result is the whole Content-Type header line and the body; they must be sent
  // together, since the header names the boundary.
  const std::string boundary = "----mirelvanta-test-boundary-7d1f";
  std::string body;
  for (const auto& [name, file, type, bytes] : parts) {
    // The CRLF after the bytes belongs to the next delimiter, not to the file. Empty bytes
    // therefore still make a well-formed part of length zero, which the "empty" upload case relies
    // on.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
            "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"Content-Type: multipart/form-data; boundary=" + boundary, body};
}

// Real 8-byte PNG signature, then filler that is not a decodable image. Byte i is i * 7 modulo
// 256: index 8 gives 56, index 9 gives 63, index 256 gives 0, so long results include zero and
// line-break bytes. The output depends on the size alone, so a later call can rebuild the expected
// bytes. A size below 8 still yields the full signature.
std::string png_bytes(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

// The resize makes the total exactly `size`, marker included, so the limit can be tested to the
// byte. A size below 4 would cut the marker itself.
std::string jpeg_bytes(std::size_t size) {
  std::string bytes = "\xFF\xD8\xFF\xE0";
  bytes.resize(size, 'j');
  return bytes;
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(std::vector<std::string> args, std::optional<fs::path> data_dir = std::nullopt) {
    // Ends the old process before the new one starts, so that two services never have the same
    // data folder open when `data_dir` is reused.
    service_.reset();
    auto started = LocalServiceProcess::start(std::move(args), data_dir);
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
  }

  // Plays the full sign-in on each call, against whichever process is running now. A failed
  // sign-in is recorded as a test failure and yields an empty token, so the test goes on instead
  // of stopping here.
  std::string token(const std::string& user = "user-ada") {
    auto signed_in = service_->sign_in(user);
    EXPECT_TRUE(signed_in) << signed_in.error();
    return signed_in.value_or("");
  }

  HttpReply call(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = {}, std::vector<std::string> headers = {}) {
    headers.push_back(bearer(token));
    // JSON is the default type for a non-empty body. A caller's own Content-Type, such as the
    // multipart one with its boundary, suppresses it; the match is case-sensitive.
    if (!body.empty() && !std::any_of(headers.begin(), headers.end(), [](auto& h) { return h.starts_with("Content-Type"); }))
      headers.push_back("Content-Type: application/json");
    return https_request(method, service_->origin() + path, headers, body);
  }

  // The key decides whether this makes a session or returns an earlier one, so use a new key for
  // each session a test wants to be distinct.
  HttpReply create(const std::string& token, const std::string& key, const Json& body = create_body()) {
    return call("POST", "/api/realtime/sessions", token, body.dump(), {"Idempotency-Key: " + key});
  }

  std::unique_ptr<LocalServiceProcess> service_;
};

// Every failure carries the envelope {code != 0, data null, reason text}.
void expect_envelope_error(const HttpReply& reply, long status, const std::string& reason) {
  EXPECT_EQ(reply.status, status) << reply.body;
  auto body = json_of(reply.body);
  // Stops this helper before the lookups by name, which would throw on a JSON string or array.
  ASSERT_TRUE(body.is_object()) << reply.body;
  // Must come before the lookups below: indexing a mutable Json object by an absent name inserts a
  // null. A reply without "data" would pass the null check, and this count of three is what
  // catches it.
  EXPECT_EQ(body.size(), 3u) << reply.body;
  EXPECT_EQ(body["code"], status) << reply.body;
  EXPECT_TRUE(body["data"].is_null()) << reply.body;
  EXPECT_EQ(body["reason"], reason) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
}

// The checks do not stop the test; whatever "data" holds is returned, null when it is absent. A
// missing "reason" also passes, since looking it up yields null.
Json data_of(const HttpReply& reply) {
  auto body = json_of(reply.body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body["code"], 0) << reply.body;
  EXPECT_TRUE(body["reason"].is_null()) << reply.body;
  return body["data"];
}

TEST_F(Api, AccountAndModels) {
  auto t = token();
  auto info = data_of(call("GET", "/api/user/info", t));
  // Compares the whole object, so an extra field fails as well as a wrong one. A user without an
  // image is reported as null, not as an empty string.
  EXPECT_EQ(info, (Json{{"id", "user-ada"}, {"name", "Ada Lovelace"}, {"email", "ada@example.test"}, {"image", nullptr},
                        {"plan", "member"}}));
  // The API speaks in whole credits while the store counts thousandths: 500000 millicredits appear
  // here as 500.0.
  EXPECT_EQ(data_of(call("GET", "/api/credits", t)), (Json{{"balance", 500.0}}));
  auto models = data_of(call("GET", "/api/realtime/models", t))["models"];
  ASSERT_TRUE(models.is_array());
  int available = 0, free_models = 0;
  for (const auto& m : models) {
    for (const char* key : {"id", "name", "provider", "mode"}) EXPECT_TRUE(m[key].is_string()) << m;
    EXPECT_TRUE(m["creditsPerSecond"].is_number()) << m;
    // Tallies over the list rather than fixed positions, so models may be added: with four models,
    // three must be available and one must be free of billing.
    available += m["available"].get<bool>() ? 1 : 0;
    free_models += m["billingEnabled"].get<bool>() ? 0 : 1;
    EXPECT_EQ(m["provider"], "xmax");
    EXPECT_EQ(m["mode"], "client-token");
  }
  EXPECT_EQ(available, static_cast<int>(models.size()) - 1);  // one unavailable
  EXPECT_EQ(free_models, 1);
}

// The studio shows the first model's name and rate whatever effect is chosen, and sessions of every
// effect run on it: its name names no effect, and each effect's session gets its rate.
TEST_F(Api, TheFirstModelTakesEveryEffect) {
  auto t = token();
  const auto models = data_of(call("GET", "/api/realtime/models", t))["models"];
  ASSERT_FALSE(models.empty());
  const auto& first = models[0];
  EXPECT_EQ(first["id"], "xmax-realtime");
  EXPECT_EQ(first["name"], "XMAX Realtime");
  EXPECT_EQ(first["available"], true);
  EXPECT_EQ(first["billingEnabled"], true);
  EXPECT_EQ(first["creditsPerSecond"], 1.0);
  for (const auto& m : models) {
    for (const char* effect : {"Face Swap", "Restyle", "Try-On", "Try On"}) {
      EXPECT_EQ(m["name"].get<std::string>().find(effect), std::string::npos) << m;
    }
  }
  // The three prompts ask, in Chinese, to replace a character, to change the style and to change
  // the clothes, each after the reference image.
  const char* prompts[] = {"视频中角色替换成参考图中角色", "视频风格变为参考图指定的风格", "视频中人物衣服替换成参考图中衣服"};
  int n = 0;
  for (const char* prompt : prompts) {
    SCOPED_TRACE(prompt);
    auto body = create_body();
    body["prompt"] = prompt;
    // Each prompt gets its own key, effect-0 to effect-2; a repeated key would return the first
    // session instead of making one for this prompt.
    const auto made = data_of(create(t, "effect-" + std::to_string(n++), body));
    EXPECT_EQ(made["model"], "xmax-realtime");
    EXPECT_EQ(made["creditsPerSecond"], 1.0);
    EXPECT_EQ(made["connection"]["model"], "xmax-realtime-1");
    // Without this stop the next round's create would be refused with active_session_exists.
    call("POST", "/api/realtime/sessions/" + made["sessionId"].get<std::string>() + "/stop", t);
  }
}

TEST_F(Api, EveryErrorCarriesTheEnvelope) {
  auto t = token();
  auto [type, png] = multipart({{"files", "reference", "image/png", png_bytes(100)}});
  struct Case {
    const char* what;
    std::string method, path, body;
    std::vector<std::string> headers;
    long status;
    std::string reason;
  };
  // Some rows also pin the order of checks: a bind without fields names an unknown session yet
  // expects 400, so the body is checked before the session is looked up. A wrong method counts as
  // an unknown path, and unknown and unavailable models share one reason.
  const Case cases[] = {
      {"unknown path", "GET", "/api/nothing", "", {}, 404, "not_found"},
      {"wrong method", "DELETE", "/api/credits", "", {}, 404, "not_found"},
      {"create without JSON", "POST", "/api/realtime/sessions", "nope", {}, 400, "invalid_request"},
      {"create without a model", "POST", "/api/realtime/sessions", R"({"prompt":"p","refImageUrl":"https://x/y"})", {}, 400,
       "invalid_request"},
      {"create with a plain-http reference", "POST", "/api/realtime/sessions",
       R"({"model":"xmax-realtime","prompt":"p","refImageUrl":"http://x/y"})", {}, 400, "invalid_request"},
      {"unknown model", "POST", "/api/realtime/sessions", create_body("nope").dump(), {}, 400, "model_unavailable"},
      {"unavailable model", "POST", "/api/realtime/sessions", create_body("xmax-realtime-hd").dump(), {}, 400,
       "model_unavailable"},
      {"bind an unknown session", "POST", "/api/realtime/sessions/rt_none/bind", R"({"sessionUid":"u","bindToken":"b"})",
       {}, 404, "not_found"},
      {"bind without fields", "POST", "/api/realtime/sessions/rt_none/bind", "{}", {}, 400, "invalid_request"},
      {"stop an unknown session", "POST", "/api/realtime/sessions/rt_none/stop", "", {"Content-Length: 0"}, 404,
       "not_found"},
      {"upload without a form", "POST", "/api/storage/upload-image", "{}", {}, 400, "invalid_request"},
      {"upload with another part name", "POST", "/api/storage/upload-image",
       multipart({{"file", "reference", "image/png", png_bytes(100)}}).second,
       {multipart({{"file", "reference", "image/png", png_bytes(100)}}).first}, 400, "invalid_request"},
      {"no token", "GET", "/api/credits", "", {"Authorization:"}, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = c.headers;
    HttpReply reply;
    // The bare "Authorization:" entry is a marker and is not sent. It selects a request with no
    // headers at all, because call adds a bearer token every time.
    if (std::find(headers.begin(), headers.end(), "Authorization:") != headers.end()) {
      reply = https_request(c.method, service_->origin() + c.path, {}, c.body);
    } else {
      reply = call(c.method, c.path, t, c.body, headers);
    }
    expect_envelope_error(reply, c.status, c.reason);
  }
}

TEST_F(Api, CreateBindAndStopARealtimeSession) {
  auto t = token();
  auto made = create(t, "key-1");
  auto data = data_of(made);
  auto id = data["sessionId"].get<std::string>();
  EXPECT_FALSE(id.empty());
  auto connection = data["connection"];
  EXPECT_EQ(connection["type"], "xmax-temporary-key");
  for (const char* key : {"apiKey", "model", "bindToken"}) {
    ASSERT_TRUE(connection[key].is_string()) << connection;
    EXPECT_FALSE(connection[key].get<std::string>().empty());
  }
  // A second session while this one is open is refused; the same key returns the same one.
  expect_envelope_error(create(t, "key-2"), 409, "active_session_exists");
  auto again = data_of(create(t, "key-1"));
  EXPECT_EQ(again["sessionId"], id);
  // The replay must hand back the same temporary key and bind token, so a client that lost the
  // first reply can still connect and bind.
  EXPECT_EQ(again["connection"], connection);
  EXPECT_TRUE(again["replayed"].get<bool>());

  auto bind_path = "/api/realtime/sessions/" + id + "/bind";
  expect_envelope_error(call("POST", bind_path, t, Json{{"sessionUid", "x-1"}, {"bindToken", "forged"}}.dump()), 403,
                        "invalid_bind_token");
  // Another user cannot see it.
  auto other = token("user-grace");
  // Uses the genuine bind token, so the refusal can only come from the session belonging to
  // someone else. The session must stay unbound through both refusals for the next bind to
  // succeed.
  expect_envelope_error(call("POST", bind_path, other, Json{{"sessionUid", "x-1"}, {"bindToken", connection["bindToken"]}}.dump()),
                        404, "not_found");
  auto bound = data_of(call("POST", bind_path, t, Json{{"sessionUid", "x-1"}, {"bindToken", connection["bindToken"]}}.dump()));
  EXPECT_EQ(bound["state"], "live");
  auto stopped = data_of(call("POST", "/api/realtime/sessions/" + id + "/stop", t, "", {"Content-Length: 0"}));
  EXPECT_EQ(stopped["state"], "stopped");
  // Stopping twice is harmless; binding a stopped session is refused; a new session may start.
  EXPECT_EQ(data_of(call("POST", "/api/realtime/sessions/" + id + "/stop", t, "", {"Content-Length: 0"}))["state"],
            "stopped");
  expect_envelope_error(call("POST", bind_path, t, Json{{"sessionUid", "x-2"}, {"bindToken", connection["bindToken"]}}.dump()),
                        409, "session_ended");
  // The earlier 409 for key-2 did not use the key up: now that no session is open, the same key
  // makes a new one.
  EXPECT_NE(data_of(create(t, "key-2"))["sessionId"], id);
}

TEST_F(Api, CreateRefusalsByCreditsAndBilling) {
  auto alan = token("user-alan");  // no credits
  expect_envelope_error(create(alan, "k"), 402, "insufficient_credits");
  // The free model needs no credits.
  EXPECT_FALSE(data_of(create(alan, "k-free", create_body("xmax-realtime-preview")))["sessionId"].get<std::string>().empty());

  start({"--billing-unavailable"});
  auto ada = token();
  // Ada has credits, so this refusal comes from the flag and not from her balance.
  expect_envelope_error(create(ada, "k"), 400, "billing_unavailable");
  EXPECT_EQ(data_of(create(ada, "k-free", create_body("xmax-realtime-preview")))["replayed"], false);
}

TEST_F(Api, ConcurrentIdenticalCreatesMakeOneSession) {
  auto t = token();
  constexpr int kClients = 8;
  // Sized before the threads start. Each thread writes only its own index and the results are read
  // after the joins, so no lock is needed.
  std::vector<std::string> ids(kClients);
  std::vector<long> statuses(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // A starting gate: each thread counts itself in and spins until all eight have arrived, so
      // the creates overlap instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      auto reply = create(t, "same-key");
      statuses[i] = reply.status;
      ids[i] = json_of(reply.body)["data"]["sessionId"].get<std::string>();
    });
  }
  for (auto& c : clients) c.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

TEST_F(Api, UploadsAcceptImagesUpToTheLimitAndServeThemBack) {
  auto t = token();
  struct Case {
    const char* what;
    std::string declared_type, bytes;
    long status;
    std::string reason;
  };
  // The limit is 3 * 1024 * 1024 = 3145728 bytes and applies to the file, since the request around
  // it is larger and still passes. The type is judged by content: SVG text declared as PNG gets
  // 415. The WebP header states its length of 16 because it contains zero bytes, at which a plain
  // string literal would end.
  const Case cases[] = {
      {"png", "image/png", png_bytes(5000), 200, ""},
      {"jpeg at the limit", "image/jpeg", jpeg_bytes(3145728), 200, ""},
      {"webp", "image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(100, 'w'), 200, ""},
      {"one byte over the limit", "image/jpeg", jpeg_bytes(3145729), 413, "payload_too_large"},
      {"gif", "image/gif", "GIF89a" + std::string(100, 'g'), 415, "unsupported_media_type"},
      {"svg declared as png", "image/png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 415, "unsupported_media_type"},
      {"empty", "image/png", "", 400, "empty_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [type, body] = multipart({{"files", "reference", c.declared_type, c.bytes}});
    auto reply = call("POST", "/api/storage/upload-image", t, body, {type});
    if (c.status != 200) {
      expect_envelope_error(reply, c.status, c.reason);
      continue;
    }
    auto urls = data_of(reply)["urls"];
    ASSERT_EQ(urls.size(), 1u) << reply.body;
    auto url = urls[0].get<std::string>();
    EXPECT_TRUE(url.starts_with(service_->origin() + "/uploads/")) << url;
    // Fetched without a token: an uploaded image is readable by its URL alone.
    auto back = https_request("GET", url);
    EXPECT_EQ(back.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(back.body == c.bytes) << "the stored bytes differ";
    EXPECT_EQ(back.header("content-type"), c.declared_type);
    EXPECT_EQ(back.header("access-control-allow-origin"), "*");
  }
  // A body far over the limit is refused before it is read, with the envelope too.
  auto [type, body] = multipart({{"files", "reference", "image/jpeg", jpeg_bytes(16 * 1024 * 1024)}});
  expect_envelope_error(call("POST", "/api/storage/upload-image", t, body, {type}), 413, "payload_too_large");
  // Nothing outside the uploads folder is reachable.
  EXPECT_EQ(https_request("GET", service_->origin() + "/uploads/..%2Fservice.sqlite3").status, 404);
  EXPECT_EQ(https_request("GET", service_->origin() + "/uploads/secret.key").status, 404);
}

TEST_F(Api, TheTenDemoImagesAndTheUpdateFilesAreServed) {
  const char* names[] = {"portrait-02.webp",    "portrait-04.webp",        "animated.webp",   "face-studio-02.webp",
                         "face-studio-01.webp", "xmax-chatx-image-2.webp", "portrait-01.webp", "portrait-05.webp",
                         "face-editorial-01.webp", "face-editorial-02.webp"};
  for (const char* name : names) {
    auto reply = https_request("GET", service_->origin() + "/demos/" + name);
    // Skips only if the picture is absent on disk too; a 404 for an existing file falls through
    // and fails. The skip leaves the whole test, including the update files below.
    if (reply.status == 404 && !fs::exists(fs::path(MIRELVANTA_LOCAL_SERVICE_DEMOS_DIR) / name)) {
      GTEST_SKIP() << "the demo images were not made (no sample pictures on this machine)";
    }
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.header("content-type"), "image/webp") << name;
    EXPECT_EQ(reply.body.substr(0, 4), "RIFF") << name;
    // In a RIFF file bytes 4 to 7 hold a length that varies by image, so the form name is read at
    // offset 8.
    EXPECT_EQ(reply.body.substr(8, 4), "WEBP") << name;
  }
  EXPECT_EQ(https_request("GET", service_->origin() + "/demos/missing.webp").status, 404);

  fs::create_directories(service_->data_dir() / "updates" / "1.2.0");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // requested. The service is already running and must pick up files added later.
  std::ofstream(service_->data_dir() / "updates" / "latest.json") << R"({"version":"1.2.0"})";
  std::ofstream(service_->data_dir() / "updates" / "1.2.0" / "app.tar.gz") << "artifact";
  auto manifest = https_request("GET", service_->origin() + "/updates/latest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, R"({"version":"1.2.0"})");
  EXPECT_EQ(https_request("GET", service_->origin() + "/updates/1.2.0/app.tar.gz").body, "artifact");
  EXPECT_EQ(https_request("GET", service_->origin() + "/updates/../service.sqlite3").status, 404);
  EXPECT_EQ(https_request("GET", service_->origin() + "/updates/.hidden").status, 404);
}

TEST_F(Api, FaultsOnDemand) {
  // The path limits the fault to one endpoint, so the sign-in on the next line still works. Each
  // later start has a new data folder, hence a new sign-in each time.
  start({"--fault-500", "--fault-times", "1", "--fault-path", "/api/credits"});
  auto t = token();
  expect_envelope_error(call("GET", "/api/credits", t), 500, "internal_error");
  EXPECT_EQ(call("GET", "/api/credits", t).status, 200);  // only the first one

  start({"--fault-drop", "--fault-path", "/api/credits"});
  t = token();
  auto dropped = call("GET", "/api/credits", t);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_FALSE(dropped.error.empty());
  EXPECT_EQ(call("GET", "/api/user/info", t).status, 200);

  start({"--fault-gzip", "--fault-path", "/api/credits"});
  t = token();
  auto zipped = call("GET", "/api/credits", t);
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  // The client leaves bodies compressed, so the two gzip magic bytes are visible here, and
  // Content-Length below must count the compressed bytes.
  EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(zipped.header("content-length"), std::to_string(zipped.body.size()));

  start({"--fault-oversized", "300000", "--fault-path", "/api/credits"});
  t = token();
  auto big = call("GET", "/api/credits", t);
  EXPECT_GE(big.body.size(), 300000u);
  // The reply is padded but must remain valid JSON with the true balance, so a client can only
  // object to its size.
  EXPECT_EQ(json_of(big.body)["data"]["balance"], 500.0);

  start({"--fault-delay-ms", "300", "--fault-path", "/api/credits"});
  t = token();
  // Calls https_request directly to set a timeout of 100 ms, shorter than the 300 ms delay. The
  // call after it uses the default 20 s and outlasts the delay.
  auto late = https_request("GET", service_->origin() + "/api/credits", {bearer(t)}, {}, std::chrono::milliseconds(100));
  EXPECT_EQ(late.status, 0) << "a reply came before the delay";
  EXPECT_EQ(call("GET", "/api/credits", t).status, 200);
}

TEST_F(Api, ACreateWithoutReplyIsFoundAgainByItsKey) {
  start({"--fault-no-reply-create", "1"});
  auto t = token();
  auto lost = create(t, "uncertain");
  EXPECT_EQ(lost.status, 0);
  auto again = data_of(create(t, "uncertain"));
  // A replay proves that the first create was stored although its reply was lost; a session made
  // only now would report false.
  EXPECT_TRUE(again["replayed"].get<bool>());
  auto id = again["sessionId"].get<std::string>();
  EXPECT_EQ(data_of(call("POST", "/api/realtime/sessions/" + id + "/stop", t, "", {"Content-Length: 0"}))["state"],
            "stopped");
}

TEST_F(Api, AKilledServiceKeepsWhatItAnswered) {
  // The process id keeps test runs that go on at the same time apart, and the removal clears what
  // an earlier run with the same id may have left.
  auto dir = fs::temp_directory_path() / ("mirelvanta-restart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  start({}, dir);
  auto t = token();
  auto id = data_of(create(t, "kept"))["sessionId"].get<std::string>();
  auto [type, body] = multipart({{"files", "reference", "image/png", png_bytes(2000)}});
  auto url = data_of(call("POST", "/api/storage/upload-image", t, body, {type}))["urls"][0].get<std::string>();
  // Keeps the path only, because the restarted service listens on another free port and the origin
  // in the stored URL no longer applies.
  auto path = url.substr(url.find("/uploads/"));
  // SIGKILL leaves no time for an orderly shutdown, so whatever is found afterwards was already
  // kept when the replies went out.
  service_->kill_hard();

  start({}, dir);
  // Uses the token from before the kill on purpose: the sign-in session must survive along with
  // the credits.
  EXPECT_EQ(data_of(call("GET", "/api/credits", t))["balance"], 500.0);
  EXPECT_EQ(data_of(create(t, "kept"))["sessionId"], id);
  EXPECT_EQ(https_request("GET", service_->origin() + path).body, png_bytes(2000));
  // The process must end before its folder is deleted. A folder passed in by the caller is not
  // removed by the service object, so the test does it.
  service_.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirelvanta::local_service::testing
