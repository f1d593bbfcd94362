#pragma once

// The host's sign-in client: browser sign-in with PKCE and a loopback redirect, the session in the
// system credential store, and the request bridge that carries the page's service requests with the
// session's token. docs/sign-in.md describes the flow; docs/host-bridge.md the commands and events.
//
// Threads: commands arrive on any thread and answer through their reply, later and from another
// thread. "signin-worker" runs everything that touches the credential store or opens the browser, in
// order; "signin-http" runs every transfer; "signin-listener" answers the browser. The flow state is
// guarded by one mutex, which is never held across a call into the store, the transport or the
// event emitter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "common/event_emitter.hpp"
#include "signin/browser.hpp"
#include "signin/config.hpp"
#include "signin/credential_store.hpp"
#include "signin/listener.hpp"
#include "signin/transport.hpp"

namespace mirelvanta::signin {

inline constexpr std::string_view kAuthenticatedEvent = "auth://authenticated";
inline constexpr std::string_view kSignedOutEvent = "auth://signed-out";
inline constexpr std::string_view kErrorEvent = "auth://error";
// Messages of a streamed body go to "auth://stream/<channel>".
inline constexpr std::string_view kStreamEventPrefix = "auth://stream/";

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using Reply = std::function<void(CommandResult)>;

struct SignInClientOptions {
  SignInConfig config;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<BrowserOpener> browser;
  EventEmitter* events = nullptr;
  // The clock of flow expiry; steady_clock::now when empty.
  SteadyNow now;
};

class SignInClient {
 public:
  explicit SignInClient(SignInClientOptions options);
  ~SignInClient();  // shutdown()

  // Ends the flow (no event), aborts transfers (their replies say ABORTED) and joins the client's
  // threads; nothing is emitted afterwards and later commands are answered ABORTED. Idempotent.
  void shutdown();

  SignInClient(const SignInClient&) = delete;
  SignInClient& operator=(const SignInClient&) = delete;

  // The commands. Each reply is called exactly once: a JSON success value or {code, message}.
  void request_auth(const nlohmann::json& options, Reply reply);
  void authenticate(const std::string& code, Reply reply);
  void cancel_auth(Reply reply);
  void get_session(bool cached_only, Reply reply);
  void sign_out(Reply reply);
  void fetch(const nlohmann::json& request, Reply reply);
  void fetch_stream(const nlohmann::json& request, std::uint32_t channel, Reply reply);
  void fetch_cancel(std::uint32_t id, Reply reply);
  // The page has consumed `bytes` of stream `id`: more may come.
  void fetch_stream_ack(std::uint32_t id, std::uint64_t bytes, const Reply& reply);

  // A "com.mirelvanta.desktop" link from the command line or a second instance.
  void handle_deep_link(const std::string& url);

  // Ends a flow that has been pending for the configured lifetime (auth://error FLOW_EXPIRED). The
  // worker calls it every second; tests with their own clock call it after moving the clock on.
  void check_expiry();

  // Runs `task` on the worker after everything queued so far, and waits for it (tests).
  void drain();

 private:
  struct Flow {
    std::uint64_t id = 0;
    std::string state;
    std::string verifier;
    std::string url;
    std::chrono::steady_clock::time_point started{};
    std::shared_ptr<LoopbackListener> listener;
    std::shared_ptr<std::atomic<bool>> taken;
  };
  struct Stream {
    std::uint32_t channel = 0;
    std::uint64_t unacked = 0;
    bool head_sent = false;
  };
  struct StoredSession {
    std::string token;
    nlohmann::json user;
    nlohmann::json session;
    std::string expires_at;
  };

  void post(std::function<void()> task);
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);
  void worker_loop();

  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  void emit_error(const SignInError& error);
  // Ends the current flow if it is `flow_id` (any flow when 0); the listener closes on the worker.
  std::optional<Flow> end_flow_locked(std::uint64_t flow_id);
  void close_listener_later(const std::shared_ptr<LoopbackListener>& listener, std::chrono::milliseconds grace);

  CallbackVerdict judge_loopback(std::uint64_t flow_id, const std::shared_ptr<std::atomic<bool>>& taken,
                                 const CallbackParams& params);
  // A callback accepted for `flow_id`: exchange the code or announce the refusal. `reply`, when set,
  // also receives the outcome (the authenticate command).
  void complete_callback(std::uint64_t flow_id, CallbackParams params, std::string verifier, Reply reply);
  void finish_sign_in(std::uint64_t flow_id, std::expected<HttpResponse, SignInError> result, Reply reply);

  std::expected<std::optional<StoredSession>, SignInError> load_session();
  std::expected<void, SignInError> save_session(const StoredSession& session);
  std::expected<void, SignInError> remove_session();
  std::optional<std::string> current_token();
  // Takes a set-auth-token of a reply to a request sent with `sent_with`.
  void rotate_token(const HttpHead& head, const std::optional<std::string>& sent_with);

  // A transfer key of the client's own (never a page's request id).
  std::uint64_t internal_key();

  void start_bridged(const nlohmann::json& request, std::optional<std::uint32_t> channel, Reply reply);

  SignInConfig config_;
  std::shared_ptr<CredentialStore> store_;
  std::shared_ptr<BrowserOpener> browser_;
  EventEmitter* events_;
  SteadyNow now_;

  std::mutex flow_mutex_;
  std::optional<Flow> flow_;
  std::optional<std::string> expired_state_;
  std::uint64_t next_flow_id_ = 1;

  std::mutex token_mutex_;
  std::optional<std::optional<std::string>> token_cache_;  // unset: not loaded yet

  std::mutex streams_mutex_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint64_t next_internal_key_ = std::uint64_t{1} << 40;  // keys of the client's own transfers

  std::unique_ptr<HttpTransport> transport_;
  std::atomic<bool> closed_{false};

  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace mirelvanta::signin
