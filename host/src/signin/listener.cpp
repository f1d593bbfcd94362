/*
 * Runs a small HTTP server on the loopback address that hands requests to the page logic and
 * writes its answer back. Start binds first, because the port is needed to check the Host header,
 * then installs the handler, and only then starts the serving thread. It returns once the server
 * is running, so that a close right afterwards takes effect.
 */
#include "signin/listener.hpp"

#include <chrono>

#include <httplib.h>

#include "common/thread_name.hpp"
#include "signin/config.hpp"

namespace mirelvanta::signin {

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(std::string app_name,
                                                                                          CallbackJudge judge) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  listener->server_ = std::make_unique<httplib::Server>();
  auto& server = *listener->server_;
  // One request per connection, short waits: the browser sends one redirect, and closing must not
  // wait on an idle keep-alive connection.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(std::size_t{64} * 1024);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected("could not listen on 127.0.0.1");
  listener->port_ = static_cast<unsigned short>(port);
  // Runs ahead of httplib's own routing and reports each request as handled, so no routes are
  // registered. The judge is moved in and is called on the server's threads, not on the caller's.
  server.set_pre_routing_handler(
      [port = listener->port_, app_name = std::move(app_name), judge = std::move(judge)](
          const httplib::Request& request, httplib::Response& response) {
        // The view points into host_value, so both have to live until the page is decided. Without
        // a Host header it stays empty.
        std::optional<std::string_view> host;
        std::string host_value;
        if (request.has_header("Host")) {
          // Two Host headers are as unexpected as a wrong one.
          if (request.get_header_value_count("Host") == 1) {
            host_value = request.get_header_value("Host");
            host = host_value;
          } else {
            // A control character cannot pass the host check, so the request gets the "Unexpected
            // host." page.
            host = std::string_view("\x01", 1);
          }
        }
        const ListenerPage page = answer_listener_request(request.method, host, request.target, port, app_name, judge);
        response.status = page.status;
        for (const auto& [name, value] : kPageHeaders) response.set_header(std::string(name), std::string(value));
        response.set_content(render_page(page), std::string(kPageHeaders[0].second));
        return httplib::Server::HandlerResponse::Handled;
      });
  // The raw pointer stays valid because close() joins this thread before the server is destroyed.
  listener->thread_ = std::thread([server = listener->server_.get()] {
    set_current_thread_name("signin-listener");
    server->listen_after_bind();
  });
  // stop() only takes effect once the accept loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return listener;
}

LoopbackListener::~LoopbackListener() { close(); }

std::string LoopbackListener::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kCallbackPath);
}

// After the join the thread is no longer joinable, so a second call skips it, as does a listener
// whose bind failed.
void LoopbackListener::close() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirelvanta::signin
