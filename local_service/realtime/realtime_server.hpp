#pragma once

// The realtime endpoint of the local service: a WebSocket over TLS (wss) on 127.0.0.1 that takes
// JPEG camera frames and sends back processed ones, for a session the service created
// (docs/realtime-protocol.md). It runs in the service's process beside the HTTPS server, with the
// same certificate, and bills live generation through the service's store.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "realtime/control.hpp"
#include "store/store.hpp"

namespace mirelvanta::local_service::realtime {

inline constexpr const char* kSubprotocol = "mirelvanta-realtime.v1";


struct Limits {
  std::size_t max_frame_bytes = 2u << 20;     // one binary message
  std::size_t max_control_bytes = 16u << 10;  // one text message
  std::size_t max_reference_bytes = 10u << 20;
  int max_frame_width = 1920;
  int max_frame_height = 1080;
  int max_fps = 30;  // frames over this in one second are dropped
  int max_connections = 16;
  std::chrono::milliseconds auth_timeout{10'000};
};

struct ServerOptions {
  int port = 8788;  // 0: a free one
  std::filesystem::path tls_dir;  // server.pem and server.key, the HTTPS server's
  std::filesystem::path demos_dir;
  std::filesystem::path uploads_dir;
  std::string service_origin;  // "https://127.0.0.1:<port>": the only origin of reference pictures
  int io_threads = 2;
  Limits limits;
  // Frames are checked and sent back unchanged and `start` only checks its reference: the anchor
  // that benchmarks compare the effects with.
  bool pass_through = false;
};

// The file behind a reference URL, which must be one of the service's own demo or upload URLs; any
// other origin or path is refused (the endpoint never fetches from the network).
std::expected<std::filesystem::path, std::string> resolve_reference(const std::string& url, const ServerOptions& options);

class RealtimeServer {
 public:
  static std::expected<std::unique_ptr<RealtimeServer>, std::string> create(ServerOptions options, store::Store& store);
  ~RealtimeServer();
  RealtimeServer(const RealtimeServer&) = delete;
  RealtimeServer& operator=(const RealtimeServer&) = delete;

  // Binds 127.0.0.1 and answers the port; then start() serves on its own threads until stop().
  std::expected<int, std::string> bind();
  void start();
  void stop();

  int port() const;
  std::string origin() const { return "wss://127.0.0.1:" + std::to_string(port()); }
  // Whether frames get effects; false in builds without the engine (frames are then checked and
  // sent back unchanged, and `start` is refused with "effects_unavailable").
  static bool effects_available();

  struct Impl;

 private:
  explicit RealtimeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelvanta::local_service::realtime
