// The loopback listener on Windows: Boost.Beast's HTTP parser over Asio, on one "signin-listener"
// thread. Each connection carries one request, read within 5 s and at most 64 KiB, and is closed after
// the answer; what to answer is answer_listener_request's, as on Linux.

#include <utility>  // before Asio, which uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/thread_name.hpp"
#include "signin/config.hpp"
#include "signin/listener.hpp"

namespace mirelvanta::signin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Handlers run only on the thread inside io.run(), so the acceptor, the connections and the judge
// need no lock among themselves. They hold a plain pointer to this object, which must therefore
// outlive that thread.
struct LoopbackListener::Server {
  // Declared before the acceptor, which refers to it and so has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string app_name;
  CallbackJudge judge;
  unsigned short port = 0;

  void accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error) {
        // Closing the acceptor ends the chain of accepts; after another error the next accept is
        // still started.
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else {
        // Only starts the read and returns, so a slow browser connection does not hold up the next
        // one.
        serve(std::move(socket));
      }
      accept();
    });
  }

  void serve(tcp::socket socket) {
    // The asynchronous calls keep references to these members. Each handler holds the shared
    // pointer, so they stay alive until the last one is done, and the socket closes with them.
    struct Connection {
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      http::response<http::string_body> response;
      explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    };
    auto connection = std::make_shared<Connection>(std::move(socket));
    // A request over either limit fails the read, and the connection is closed without a page.
    connection->parser.body_limit(std::size_t{64} * 1024);
    connection->parser.header_limit(16 * 1024);
    // One deadline for the whole read, however many parts it arrives in.
    connection->stream.expires_after(std::chrono::seconds(5));
    http::async_read(connection->stream, connection->buffer, connection->parser,
                     [this, connection](beast::error_code error, std::size_t) {
                       if (error) {
                         beast::error_code ignored;
                         connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                         return;
                       }
                       const auto& request = connection->parser.get();
                       std::optional<std::string_view> host;
                       // Owns the text that host points to, so it must live until the answer is
                       // made.
                       std::string host_value;
                       const auto hosts = request.count(http::field::host);
                       if (hosts == 1) {
                         host_value = std::string(request[http::field::host]);
                         host = host_value;
                       } else if (hosts > 1) {
                         // Two Host headers are as unexpected as a wrong one.
                         host = std::string_view("\x01", 1);
                       }
                       // Runs the judge on this thread, which is why a judge must not call
                       // close(). The temporary strings last until the call returns, and the page
                       // owns its texts.
                       const ListenerPage page = answer_listener_request(std::string(request.method_string()), host,
                                                                         std::string(request.target()), port, app_name, judge);
                       auto& response = connection->response;
                       response.version(11);
                       response.result(static_cast<unsigned>(page.status));
                       for (const auto& [name, value] : kPageHeaders) {
                         response.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
                       }
                       response.set(http::field::connection, "close");
                       response.body() = render_page(page);
                       // Sets Content-Length from the body, so it has to follow the body.
                       response.prepare_payload();
                       // Gives the write its own 5 s instead of what the read left over.
                       connection->stream.expires_after(std::chrono::seconds(5));
                       http::async_write(connection->stream, response, [connection](beast::error_code, std::size_t) {
                         beast::error_code ignored;
                         connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                       });
                     });
  }
};

// Listening begins before the thread exists, so the port is known on return and an early
// connection waits in the queue. On failure the unfinished listener is destroyed here, with no
// thread to join.
std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(std::string app_name,
                                                                                          CallbackJudge judge) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener());
  listener->server_ = std::make_unique<Server>();
  auto& server = *listener->server_;
  server.app_name = std::move(app_name);
  server.judge = std::move(judge);
  beast::error_code error;
  // Port 0 lets the system pick a free one; local_endpoint() then tells which.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  server.acceptor.open(endpoint.protocol(), error);
  if (!error) server.acceptor.bind(endpoint, error);
  if (!error) server.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("could not listen on 127.0.0.1: " + error.message());
  server.port = server.acceptor.local_endpoint().port();
  listener->port_ = server.port;
  // Must come before io.run(), which returns at once when there is no work.
  server.accept();
  listener->thread_ = std::thread([server = listener->server_.get()] {
    set_current_thread_name("signin-listener");
    server->io.run();
  });
  return listener;
}

LoopbackListener::~LoopbackListener() { close(); }

std::string LoopbackListener::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(kCallbackPath);
}

void LoopbackListener::close() {
  if (server_) {
    // The acceptor belongs to the serving thread, so it is closed there and not from the caller's.
    // Stopping io makes run() return without waiting for open connections.
    asio::post(server_->io, [server = server_.get()] {
      beast::error_code ignored;
      server->acceptor.close(ignored);
      server->io.stop();
    });
  }
  // After the first call the thread is no longer joinable, so closing again does not wait.
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirelvanta::signin
