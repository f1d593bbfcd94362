#pragma once

// The local service's HTTPS server: the sign-in page and endpoints, the /api endpoints with their
// envelope, uploads, the demo images and the update files, with faults on demand for tests.
// Runs on 127.0.0.1 only.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "api/options.hpp"
#include "store/store.hpp"

namespace httplib {
class SSLServer;
}

namespace mirelvanta::local_service {

// The temporary key and bind token of a realtime session, derived from the service's secret, so that
// a repeated create returns them again without their being stored.
std::string realtime_api_key(const std::string& secret, const std::string& session_id);
std::string realtime_bind_token(const std::string& secret, const std::string& session_id);

class Service {
 public:
  static std::expected<std::unique_ptr<Service>, std::string> create(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds 127.0.0.1 at the configured port (0: a free one) and answers the port.
  std::expected<int, std::string> bind();
  // Serves until stop(); call after bind().
  void run();
  // From any thread.
  void stop();

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The state, for the realtime side: it reports live seconds through bill_live_time and finds a
  // session by the SHA-256 (hex) of its temporary key.
  store::Store& store() { return *store_; }
  const std::string& secret() const { return secret_; }

 private:
  Service(Options options, std::unique_ptr<store::Store> store, std::string secret);
  void install_routes();

  Options options_;
  std::unique_ptr<store::Store> store_;
  std::string secret_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::atomic<std::int64_t> faults_used_{0};
  std::atomic<std::int64_t> no_reply_creates_used_{0};
};

}  // namespace mirelvanta::local_service
