/*
 * Runs an HTTP server on its own thread and on a free loopback port for as long as the object
 * lives. Handlers run on server threads while the test changes their behaviour, so the numeric
 * settings are atomics, and the tokens and recorded requests sit behind one mutex with accessors
 * that return copies. Settings are read while a request is being served, so they have to be in
 * place before it is sent. The accessors lock for themselves: code that already holds the mutex
 * must not call them.
 */
#pragma once

// A small HTTP service on 127.0.0.1 for the client's own tests: the sign-in endpoints with a fixed
// user, and bridge endpoints that misbehave on purpose (slow, silent, huge, oddly compressed). The
// real local service is used by the integration tests; this one exists to make faults exact.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirelvanta::signin::test {

class FixtureService {
 public:
  FixtureService() {
    server_.Post("/api/auth/deskapp/token", [this](const httplib::Request& request, httplib::Response& response) {
      {
        // The inner scope drops the lock before `exchange_token()` takes the same mutex further
        // down; holding it that long would deadlock. The body is recorded even when the exchange
        // is about to be refused.
        std::lock_guard lock(mutex_);
        token_requests_.push_back(request.body);
      }
      if (token_status != 200) {
        response.status = token_status;
        response.set_content(R"({"code":"INVALID_GRANT","message":"The code was already used."})", "application/json");
        return;
      }
      // The session token travels in this header; the JSON body holds just the user and the
      // session.
      response.set_header("set-auth-token", exchange_token());
      response.set_content(R"({"user":{"id":"u1","name":"Ada","email":"ada@example.test","image":null},)"
                           R"("session":{"id":"s1","expiresAt":"2099-01-01T00:00:00Z"}})",
                           "application/json");
    });
    server_.Get("/api/auth/get-session", [this](const httplib::Request& request, httplib::Response& response) {
      record_authorization(request);
      // The wait comes before the check, so the token that is valid at the end of the delay
      // decides. A request sent with "tok-1" is refused if "tok-b" has become the valid one
      // meanwhile.
      std::this_thread::sleep_for(get_session_delay.load());
      if (session_revoked || request.get_header_value("Authorization") != "Bearer " + valid_token()) {
        response.status = 401;
        response.set_content(R"({"code":"UNAUTHORIZED"})", "application/json");
        return;
      }
      response.set_content(R"({"user":{"id":"u1","name":"Ada","email":"ada@example.test","image":null},)"
                           R"("session":{"id":"s1","expiresAt":"2099-02-01T00:00:00Z"}})",
                           "application/json");
    });
    server_.Post("/api/auth/sign-out", [this](const httplib::Request& request, httplib::Response& response) {
      sign_outs++;
      record_authorization(request);
      response.set_content(R"({"success":true})", "application/json");
    });
    server_.Get("/api/credits", [this](const httplib::Request& request, httplib::Response& response) {
      record_authorization(request);
      if (auto rotate = rotation(); !rotate.empty()) response.set_header("set-auth-token", rotate);
      // One header that the bridge must hold back and one that it must pass on.
      response.set_header("Set-Cookie", "s=1");
      response.set_header("X-Trace", "t1");
      response.set_content(R"({"code":0,"data":{"balance":12.5}})", "application/json");
    });
    server_.Post("/api/realtime/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, request.get_header_value("Content-Type"));
    });
    server_.Get("/api/realtime/slow", [this](const httplib::Request& request, httplib::Response& response) {
      record_authorization(request);
      // Read before the wait, so the reply carries the token that was set when the request
      // arrived, even if the test has changed it since.
      const std::string rotate = rotation();
      std::this_thread::sleep_for(slow_for.load());
      if (!rotate.empty()) response.set_header("set-auth-token", rotate);
      response.set_content("{}", "application/json");
    });
    server_.Get("/api/realtime/big", [this](const httplib::Request&, httplib::Response& response) {
      // The exact size lets a test stand right at a limit: 4096 against 4097 bytes.
      response.set_content(std::string(big_bytes, 'x'), "application/octet-stream");
    });
    server_.Get("/api/realtime/odd-encoding", [](const httplib::Request&, httplib::Response& response) {
      // The unknown coding name alone makes the reply undecodable; the body is ordinary text.
      response.set_header("Content-Encoding", "x-unknown");
      response.set_content("zzzz", "text/plain");
    });
    // A streamed body: `stream_chunks` chunks of 64 KiB, then silence for `stream_pause` before the end.
    server_.Get("/api/realtime/stream", [this](const httplib::Request&, httplib::Response& response) {
      // The library calls the provider again and again, with `offset` the number of body bytes
      // written so far.
      response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        const std::size_t chunk = 64 * 1024;
        // With the default of 4 chunks, the offsets 0, 65536, 131072 and 196608 each send one
        // chunk; at 262144 the pause begins, and then the body ends.
        if (offset >= stream_chunks * chunk) {
          std::this_thread::sleep_for(stream_pause.load());
          sink.done();
          return true;
        }
        streamed_bytes += chunk;
        // The letter follows the chunk's number, so 0 gives 'a', 1 gives 'b' and 26 gives 'a'
        // again. A test can tell from it whether chunks arrived in order.
        const std::string data(chunk, static_cast<char>('a' + (offset / chunk) % 26));
        // A failed write, as when the client has gone, is returned as false and ends the transfer.
        return sink.write(data.data(), data.size());
      });
    });
    // Binding here and not on the thread means that the port is known before `origin()` can be
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server runs. A first request would otherwise come too
    // early, and an early `stop()` would find nothing to stop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FixtureService() {
    // Stopping makes the listening call return, which the join waits for. Handlers still asleep
    // are finished first, so a long delay setting also lengthens the teardown.
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string valid_token() const {
    std::lock_guard lock(mutex_);
    return valid_token_;
  }
  // Separate from the exchange token: for another user whose session is to pass the check of
  // get-session, both have to be set.
  void set_valid_token(std::string token) {
    std::lock_guard lock(mutex_);
    valid_token_ = std::move(token);
  }

  std::atomic<int> token_status{200};
  std::atomic<bool> session_revoked{false};
  std::atomic<int> sign_outs{0};
  std::atomic<std::size_t> big_bytes{1024};
  std::atomic<std::size_t> stream_chunks{4};
  std::atomic<std::size_t> streamed_bytes{0};
  // Longer than the 1500 ms answer timeout that the client tests configure, so the slow endpoint
  // times out unless a test shortens this.
  std::atomic<std::chrono::milliseconds> slow_for{std::chrono::milliseconds(2000)};
  std::atomic<std::chrono::milliseconds> get_session_delay{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> stream_pause{std::chrono::milliseconds(0)};
  // The token exchanges' bodies so far. Under the lock: the client's reply crossed a socket, an order
  // that ThreadSanitizer cannot see.
  std::vector<std::string> token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
  }

  // The token that the next code exchanges hand out (another user signing in).
  void set_exchange_token(std::string token) {
    std::lock_guard lock(mutex_);
    exchange_token_ = std::move(token);
  }
  std::string exchange_token() const {
    std::lock_guard lock(mutex_);
    return exchange_token_;
  }

  // An empty token turns rotation off.
  void set_rotation(std::string token) {
    std::lock_guard lock(mutex_);
    rotate_to_ = std::move(token);
  }
  std::string rotation() const {
    std::lock_guard lock(mutex_);
    return rotate_to_;
  }
  // Holds the latest recorded request only. The token exchange and the echo, big, odd-encoding and
  // stream endpoints do not record theirs.
  std::string last_authorization() const {
    std::lock_guard lock(mutex_);
    return last_authorization_;
  }
  httplib::Headers last_headers() const {
    std::lock_guard lock(mutex_);
    return last_headers_;
  }

 private:
  void record_authorization(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    last_authorization_ = request.get_header_value("Authorization");
    last_headers_ = request.headers;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> token_requests_;
  std::string valid_token_ = "tok-1";
  std::string rotate_to_;
  std::string exchange_token_ = "tok-1";
  std::string last_authorization_;
  httplib::Headers last_headers_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace mirelvanta::signin::test
