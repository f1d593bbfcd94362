// mirelvanta-local-service: the stand-in for the web back end, over HTTPS on 127.0.0.1.
// Prints the line "listening on https://127.0.0.1:<port>" to standard output once it accepts
// connections, then "realtime on wss://127.0.0.1:<port>" for the realtime endpoint; the request log
// goes to standard error. SIGTERM or SIGINT end it in order.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "api/options.hpp"
#include "api/service.hpp"
#include "realtime/realtime_server.hpp"

int main(int argc, char** argv) {
  using namespace mirelvanta::local_service;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << usage();
      return 0;
    }
  }
  Options defaults;
#ifdef MIRELVANTA_LOCAL_SERVICE_TLS_DIR
  defaults.tls_dir = MIRELVANTA_LOCAL_SERVICE_TLS_DIR;
#endif
#ifdef MIRELVANTA_LOCAL_SERVICE_DEMOS_DIR
  defaults.demos_dir = MIRELVANTA_LOCAL_SERVICE_DEMOS_DIR;
#endif
  auto options = parse_options(args, defaults);
  if (!options) {
    std::cerr << "mirelvanta-local-service: " << options.error() << "\n\n" << usage();
    return 2;
  }

  // Signals go to the waiting thread below only; a closed connection must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = Service::create(*options);
  if (!service) {
    std::cerr << "mirelvanta-local-service: " << service.error() << '\n';
    return 1;
  }
  auto port = (*service)->bind();
  if (!port) {
    std::cerr << "mirelvanta-local-service: " << port.error() << '\n';
    return 1;
  }
  realtime::ServerOptions realtime_options;
  realtime_options.port = options->realtime_port;
  realtime_options.pass_through = options->realtime_pass_through;
  realtime_options.tls_dir = options->tls_dir;
  realtime_options.demos_dir = options->demos_dir;
  realtime_options.uploads_dir = options->data_dir / "uploads";
  realtime_options.service_origin = (*service)->origin();
  auto realtime_server = realtime::RealtimeServer::create(realtime_options, (*service)->store());
  if (!realtime_server) {
    std::cerr << "mirelvanta-local-service: " << realtime_server.error() << '\n';
    return 1;
  }
  if (auto bound = (*realtime_server)->bind(); !bound) {
    std::cerr << "mirelvanta-local-service: " << bound.error() << '\n';
    return 1;
  }
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    (*service)->stop();
  });
  (*realtime_server)->start();
  std::cout << "listening on " << (*service)->origin() << '\n';
  std::cout << "realtime on " << (*realtime_server)->origin() << '\n' << std::flush;  // the parent waits for it
  (*service)->run();
  (*realtime_server)->stop();
  // run() also ends when the server fails; wake the waiter then.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): SIGTERM is blocked and taken by the waiter's sigwait
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
