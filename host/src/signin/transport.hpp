#pragma once

// HTTP for the sign-in client and the updater's downloads, so that no transfer ever blocks the window
// or the command workers. On Linux libcurl's multi interface driven by one "signin-http" thread; on
// Windows WinHTTP with the system's proxy settings. TLS is always verified (on Linux against `ca_file`
// when set, else the system store; on Windows against the system store); compressed replies are
// decoded, and a coding that cannot be decoded fails the transfer. Redirects are not followed.
//
// Every callback runs on a transport thread, except on_done of a start refused at once (after
// shutdown; on Windows also a key already running), which runs on the caller's; on_done is called
// exactly once per started transfer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "signin/bridge_policy.hpp"
#include "signin/errors.hpp"

namespace mirelvanta::signin {

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HeaderList headers;
  std::optional<std::string> body;
  // Streamed: the body goes to on_data as it arrives; otherwise it is gathered (up to max_body_bytes).
  bool stream = false;
  std::chrono::milliseconds answer_timeout{15000};
  std::chrono::milliseconds silence_timeout{60000};
  std::size_t max_body_bytes = std::size_t{32} << 20;
};

struct HttpHead {
  long status = 0;
  std::string status_text;
  HeaderList headers;  // as received, every one
};

struct HttpResponse {
  HttpHead head;
  std::string body;  // empty for streamed transfers
};

enum class DataVerdict { Taken, Pause };

struct HttpCallbacks {
  // Streamed transfers: the head, once, before any data.
  std::function<void(const HttpHead&)> on_head;
  // Streamed transfers: a chunk of the body. Pause leaves the chunk untaken: the transfer waits until
  // resume() and then offers it again.
  std::function<DataVerdict(std::string_view chunk)> on_data;
  std::function<void(std::expected<HttpResponse, SignInError>)> on_done;
};

class HttpTransport {
 public:
  explicit HttpTransport(std::string ca_file = {});
  ~HttpTransport();  // shutdown()

  // Aborts every transfer (on_done with ABORTED), joins the thread; later starts are answered
  // ABORTED at once. Idempotent.
  void shutdown();

  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // A transfer identified by `key` (unique among running ones; the caller chooses it).
  void start(std::uint64_t key, HttpRequest request, HttpCallbacks callbacks);
  // Aborts a running transfer: on_done with ABORTED. Unknown keys are ignored.
  void cancel(std::uint64_t key);
  // Lets a paused streamed transfer go on.
  void resume(std::uint64_t key);

 public:
  struct Transfer;  // one running transfer, owned by the transport thread

 private:
#ifdef _WIN32
  // WinHTTP (transport_windows.cpp): each transfer runs its blocking calls on a thread of its own; the
  // "signin-http" thread ends the late ones. Callbacks run on the transfer's thread.
  void run_transfer(const std::shared_ptr<Transfer>& transfer);
  std::expected<HttpResponse, SignInError> perform(Transfer& transfer);
  void watch();

  void* session_ = nullptr;  // HINTERNET
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t running_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::thread thread_;
#else
  struct Command {
    enum Kind { Start, Cancel, Resume } kind;
    std::uint64_t key = 0;
    std::unique_ptr<Transfer> transfer;
  };

  void run();
  void apply(Command command);
  void finish(Transfer& transfer, std::expected<HttpResponse, SignInError> result);
  void check_deadlines();
  std::chrono::milliseconds next_wait() const;

  std::string ca_file_;
  void* multi_ = nullptr;  // CURLM*
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;  // transport thread only
  std::thread thread_;
#endif
};

}  // namespace mirelvanta::signin
