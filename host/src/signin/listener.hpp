#pragma once

// The loopback listener: an HTTP server (cpp-httplib; Boost.Beast on Windows) on 127.0.0.1 at a free
// port that takes the
// browser's sign-in redirect. It answers every request with a page of listener_pages.hpp and passes
// readable callbacks on the right host to the judge. One listener per sign-in; it closes with it.

#include <memory>
#include <string>
#include <thread>

#include <expected>

#include "signin/listener_pages.hpp"

#ifndef _WIN32
namespace httplib {
class Server;
}
#endif

namespace mirelvanta::signin {

class LoopbackListener {
 public:
  // Binds 127.0.0.1 at a free port and starts serving on a "signin-listener" thread. The error is a
  // reason text.
  static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(std::string app_name, CallbackJudge judge);
  ~LoopbackListener();  // close()

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>/auth/callback"
  std::string redirect_uri() const;
  // Stops accepting and waits for the serving thread. Idempotent; never call from a judge.
  void close();

 private:
  LoopbackListener() = default;

#ifdef _WIN32
  // Boost.Beast over Asio (listener_windows.cpp): Debian's cpp-httplib cannot be built for Windows.
  struct Server;
  std::unique_ptr<Server> server_;
#else
  std::unique_ptr<httplib::Server> server_;
#endif
  std::thread thread_;
  unsigned short port_ = 0;
};

}  // namespace mirelvanta::signin
