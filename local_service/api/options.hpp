#pragma once

// The command line of mirelvanta-local-service.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mirelvanta::local_service {

// Faults on demand, for tests; all off by default. They apply to requests whose path begins with
// `path_prefix`, the first `times` of them (-1: all).
struct Faults {
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool status_500 = false;             // answer 500 with the envelope, reason "internal_error"
  bool drop = false;                   // close the connection without a reply
  bool gzip = false;                   // send the body gzip-compressed (Content-Encoding: gzip)
  std::size_t oversized = 0;           // pad JSON replies to at least this many bytes
  std::string path_prefix = "/api/";
  std::int64_t times = -1;
  // The first N session creations are made and then answered with a dropped connection.
  std::int64_t no_reply_create = 0;

  bool any() const { return delay.count() > 0 || status_500 || drop || gzip || oversized > 0; }
};

struct Options {
  int port = 8787;  // 0: any free port
  int realtime_port = 8788;  // the realtime WebSocket endpoint (wss); 0: any free port
  bool realtime_pass_through = false;  // frames come back unchanged (a benchmark's anchor)
  std::filesystem::path data_dir;
  std::filesystem::path tls_dir;      // server.pem and server.key
  std::filesystem::path demos_dir;    // the demo reference images served under /demos/
  std::filesystem::path updates_dir;  // served under /updates/; default <data-dir>/updates
  std::chrono::seconds code_life{60};
  std::chrono::seconds session_life{std::chrono::hours(24 * 30)};
  bool rotate_tokens = false;        // answer authenticated requests with a fresh set-auth-token
  bool billing_unavailable = false;  // refuse billed sessions with "billing_unavailable"
  int threads = 32;                  // a keep-alive connection holds one while open
  Faults faults;
};

// Parses the arguments after the program name; `defaults` supplies the build's TLS and demo folders.
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args, const Options& defaults);
std::string usage();

}  // namespace mirelvanta::local_service
