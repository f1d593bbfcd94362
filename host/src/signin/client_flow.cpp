// The sign-in flow: starting it, the loopback callback, a pasted code or a sign-in link, the token
// exchange, expiry and cancellation.

#include <algorithm>
#include <atomic>

#include "signin/client.hpp"
#include "signin/client_support.hpp"
#include "signin/pkce.hpp"
#include "signin/text.hpp"

namespace mirelvanta::signin {

using namespace detail;  // NOLINT(google-build-using-namespace): the client's own helpers

namespace {

// How long the listener of a finished sign-in still answers a reload ("Already used").
constexpr std::chrono::milliseconds kListenerGrace{10000};

}  // namespace

// Option errors are answered at once on the caller's side; the rest runs as a posted task. Until
// the new flow is put into flow_, a failure of the random values or of the listener leaves a
// sign-in already in progress untouched.
void SignInClient::request_auth(const nlohmann::json& options, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  if (!options.is_null() && !options.is_object()) {
    answer(reply, fail(errors::invalid_request("options must be an object")));
    return;
  }
  // Only the default provider and the loopback transport exist here.
  if (options.is_object()) {
    // An absent or null option counts as accepted, so {"transport": "loopback"} passes, while
    // {"provider": "other"} is refused with the key and the dumped value in the error.
    for (const auto& [key, expected] : {std::pair<std::string, std::string>{"provider", "default"}, {"transport", "loopback"}}) {
      auto found = options.find(key);
      if (found == options.end() || found->is_null()) continue;
      if (!found->is_string() || found->get<std::string>() != expected) {
        answer(reply, fail(errors::unsupported_operation(key + " " + found->dump())));
        return;
      }
    }
  }
  post([this, reply = std::move(reply)] {
    auto pkce = make_pkce();
    auto state = make_state();
    if (!pkce || !state) {
      answer(reply, fail(errors::config(pkce ? state.error() : pkce.error())));
      return;
    }
    std::uint64_t flow_id = 0;
    {
      // The id is drawn before the listener starts because the listener's callback captures it.
      // Zero stands for "no flow" further down, so a real id must not be 0.
      std::lock_guard lock(flow_mutex_);
      flow_id = next_flow_id_++;
    }
    // The flow and the listener's callback share this flag. It outlives the flow, which lets
    // judge_loopback still recognise a reload after flow_ has been emptied.
    auto taken = std::make_shared<std::atomic<bool>>(false);
    // A request that arrives before flow_ is set below finds no flow with this id and is judged a
    // mismatch.
    auto listener = LoopbackListener::start(
        config_.app_name, [this, flow_id, taken](const CallbackParams& params) { return judge_loopback(flow_id, taken, params); });
    if (!listener) {
      answer(reply, fail(errors::network(listener.error())));
      return;
    }
    Flow flow;
    flow.id = flow_id;
    flow.state = std::move(*state);
    flow.verifier = std::move(pkce->verifier);
    flow.listener = std::shared_ptr<LoopbackListener>(std::move(*listener));
    flow.taken = taken;
    flow.started = now_();
    // The redirect address comes from the running listener, so the URL can't be built earlier.
    // Only the challenge goes into it; the verifier stays in the flow until the token exchange.
    flow.url = config_.sign_in_page + "?client_id=" + config_.client_id + "&state=" + flow.state +
               "&code_challenge=" + pkce->challenge + "&code_challenge_method=S256&v=1&redirect_uri=" +
               percent_encode(flow.listener->redirect_uri());
    const std::string url = flow.url;
    std::optional<Flow> replaced;
    {
      std::lock_guard lock(flow_mutex_);
      // The old flow is moved out under the lock, but its listener is closed and its error emitted
      // after the lock is released.
      replaced = std::move(flow_);
      flow_ = std::move(flow);
      // The remembered state belongs to an expired flow with no successor. If it stayed, a code
      // pasted after this new flow was cancelled would be reported as expired instead of as having
      // no pending flow.
      expired_state_.reset();
    }
    if (replaced) {
      close_listener_later(replaced->listener, std::chrono::milliseconds(0));
      emit_error(errors::superseded());
    }
    log::info(kLogTarget, "Sign-in started");
    bool opened = false;
    // A browser that does not open does not end the flow: the reply is still a success, with
    // opened set to false and the URL for the caller to use.
    if (browser_) {
      auto result = browser_->open(url);
      opened = result.has_value();
      if (!result) log::warn(kLogTarget, "Could not open the browser: " + result.error());
    }
    answer(reply, ok(Json{{"url", url}, {"opened", opened}, {"transport", "loopback"}}));
  });
}

void SignInClient::cancel_auth(Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, reply = std::move(reply)] {
    std::optional<Flow> ended;
    {
      std::lock_guard lock(flow_mutex_);
      // Id 0 ends whichever flow is current, whereas complete_callback and finish_sign_in pass
      // their own id. With no flow pending, nothing is emitted and the reply is still a success.
      ended = end_flow_locked(0);
    }
    if (ended) {
      close_listener_later(ended->listener, std::chrono::milliseconds(0));
      emit_error(errors::superseded());
      log::info(kLogTarget, "Sign-in cancelled");
    }
    answer(reply, ok(nullptr));
  });
}

void SignInClient::check_expiry() {
  std::optional<Flow> ended;
  {
    std::lock_guard lock(flow_mutex_);
    // A taken flow is left alone, since its code is being exchanged and finish_sign_in will end
    // it. The limit is inclusive: with a lifetime of 600 s, a flow expires at 600 s, not just
    // after it.
    if (flow_ && !flow_->taken->load() && now_() - flow_->started >= config_.flow_lifetime) {
      // Kept so that a code or link arriving later can be answered as expired rather than as
      // unknown. It has to be copied before the flow is ended.
      expired_state_ = flow_->state;
      ended = end_flow_locked(0);
    }
  }
  if (!ended) return;
  close_listener_later(ended->listener, std::chrono::milliseconds(0));
  log::info(kLogTarget, "Sign-in expired");
  emit_error(errors::flow_expired());
}

CallbackVerdict SignInClient::judge_loopback(std::uint64_t flow_id, const std::shared_ptr<std::atomic<bool>>& taken,
                                             const CallbackParams& params) {
  // This must come before the flow lookup: once the flow has ended, a reload of the callback page
  // would otherwise be judged a mismatch instead of already used.
  if (taken->load()) return CallbackVerdict::AlreadyUsed;
  std::string verifier;
  bool expired = false;
  {
    std::lock_guard lock(flow_mutex_);
    // A missing or foreign state leaves the flow pending and untaken, so the genuine callback can
    // still arrive.
    if (!flow_ || flow_->id != flow_id || !params.state || *params.state != flow_->state) return CallbackVerdict::Mismatch;
    // Expiry is tested before the flag is set, because check_expiry skips a taken flow and would
    // then not end this one.
    if (now_() - flow_->started >= config_.flow_lifetime) {
      expired = true;
    } else if (taken->exchange(true)) {
      return CallbackVerdict::AlreadyUsed;
    } else {
      verifier = flow_->verifier;
    }
  }
  if (expired) {
    // check_expiry locks flow_mutex_ itself, so it is called after the block above has released
    // it.
    check_expiry();
    return CallbackVerdict::Mismatch;
  }
  // A copy of its own (a plain capture of the const reference would stay const and never move).
  post([this, flow_id, params = CallbackParams{params}, verifier = std::move(verifier)]() mutable {
    complete_callback(flow_id, std::move(params), std::move(verifier), {});
  });
  // Accepted means that the callback was taken for this flow, not that the sign-in succeeded; the
  // exchange has yet to run and reports its outcome through events.
  return CallbackVerdict::Accepted;
}

void SignInClient::complete_callback(std::uint64_t flow_id, CallbackParams params, std::string verifier, Reply reply) {
  // A callback without a code, such as one that carries just an error, counts as declined: the
  // flow ends here and no request is sent.
  if (!params.code || params.code->empty()) {
    std::optional<Flow> ended;
    {
      std::lock_guard lock(flow_mutex_);
      // Ending by id protects a newer flow that may have replaced this one since the callback was
      // accepted.
      ended = end_flow_locked(flow_id);
    }
    if (!ended) {
      answer(reply, fail(errors::superseded()));
      return;
    }
    close_listener_later(ended->listener, kListenerGrace);
    log::info(kLogTarget, "Sign-in declined in the browser");
    emit_error(errors::access_denied());
    answer(reply, fail(errors::access_denied()));
    return;
  }
  HttpRequest request;
  request.url = config_.api_base + "/deskapp/token";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // The service can hash this verifier and compare it with the challenge from the sign-in URL,
  // which ties the code to the client that started the flow.
  request.body = nlohmann::json{{"client_id", config_.client_id},
                                {"code", *params.code},
                                {"state", params.state.value_or("")},
                                {"code_verifier", verifier}}
                     .dump();
  request.answer_timeout = config_.answer_timeout;
  request.max_body_bytes = std::size_t{1} << 20;
  const std::uint64_t key = internal_key();
  // The flow stays in flow_ with its flag set during the exchange, so it can't expire but can
  // still be cancelled or replaced. The result is posted, so finish_sign_in runs as a task of its
  // own rather than inside the transport's callback.
  transport_->start(key, std::move(request),
                    {{}, {}, [this, flow_id, reply](std::expected<HttpResponse, SignInError> result) mutable {
                       post([this, flow_id, reply = std::move(reply), result = std::move(result)]() mutable {
                         finish_sign_in(flow_id, std::move(result), std::move(reply));
                       });
                     }});
}

// The flow is ended before the result is examined, so a failed exchange uses it up as well and the
// user has to start a new sign-in. Failures after that point go out both as an event and as the
// reply.
void SignInClient::finish_sign_in(std::uint64_t flow_id, std::expected<HttpResponse, SignInError> result, Reply reply) {
  std::optional<Flow> ended;
  {
    std::lock_guard lock(flow_mutex_);
    ended = end_flow_locked(flow_id);
  }
  if (!ended) {
    // Replaced or cancelled while the code was exchanged: SUPERSEDED has been announced already.
    answer(reply, fail(errors::superseded()));
    return;
  }
  close_listener_later(ended->listener, kListenerGrace);
  const auto failed = [&](const SignInError& error) {
    log::warn(kLogTarget, "Sign-in failed: " + error.code);
    emit_error(error);
    answer(reply, fail(error));
  };
  if (!result) return failed(result.error());
  if (!success_status(result->head.status)) return failed(errors::from_service_reply(result->head.status, result->body));
  // With exceptions turned off, malformed JSON yields a discarded value; that is not an object, so
  // it fails the next check like any other unexpected body.
  auto parsed = nlohmann::json::parse(result->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("user") || !parsed["user"].is_object()) return failed(errors::bridge_unparseable());
  StoredSession session;
  // The header's token takes precedence; the token in the body is a fallback and has to pass the
  // same token_from_header check.
  if (auto header = header_value(result->head.headers, "set-auth-token"); header && token_from_header(*header)) {
    session.token = *token_from_header(*header);
  } else if (parsed.contains("token") && parsed["token"].is_string() && token_from_header(parsed["token"].get<std::string>())) {
    session.token = *token_from_header(parsed["token"].get<std::string>());
  } else {
    return failed(errors::bridge_unparseable());
  }
  session.user = parsed["user"];
  // The session part is optional. Without a string expiresAt, expires_at stays empty and
  // get_session skips its local expiry check.
  if (parsed.contains("session") && parsed["session"].is_object()) {
    session.session = parsed["session"];
    if (session.session.contains("expiresAt") && session.session["expiresAt"].is_string()) {
      session.expires_at = session.session["expiresAt"].get<std::string>();
    }
  }
  // Saving comes before the event, so whoever reacts to it finds the session stored. If saving
  // fails, the whole sign-in is reported as failed.
  if (auto saved = save_session(session); !saved) return failed(saved.error());
  // A leftover mark is worth just a warning: load_session compares it with the hash of the stored
  // token, so it blocks the token it was made from and not a different one.
  if (auto cleared = store_->erase(kSignOutMarkKey); !cleared) {
    log::warn(kLogTarget, "Could not clear the sign-out mark: " + cleared.error().message);
  }
  log::info(kLogTarget, "Signed in");
  Json user = Json::parse(session.user.dump());
  // Event and reply carry the user but not session.token.
  emit(kAuthenticatedEvent, Json{{"user", user}});
  answer(reply, ok(Json{{"user", user}}));
}

void SignInClient::authenticate(const std::string& code, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, code, reply = std::move(reply)]() mutable {
    std::string trimmed = code;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(trimmed.begin());
    CallbackParams params;
    // A bare code can't be mistaken for a link, because the character check below allows neither a
    // colon nor a slash.
    const bool link = trimmed.find("://") != std::string::npos || trimmed.starts_with(config_.link_scheme + ":");
    if (link) {
      // A whole callback link: of the app's scheme, or the loopback redirect itself.
      const auto question = trimmed.find('?');
      auto parsed = question == std::string::npos ? std::nullopt : parse_callback_query(std::string_view(trimmed).substr(question + 1));
      const std::string head = trimmed.substr(0, question);
      const bool own_link = head == config_.link_scheme + "://auth/callback" || head == config_.link_scheme + ":/auth/callback";
      // The port is left open here; it is the state, compared with the pending flow below, that
      // ties the link to this sign-in.
      const bool loopback = head.starts_with("http://127.0.0.1:") && head.ends_with(std::string(kCallbackPath));
      // A link must bring its own state. A bare code has none and borrows that of the pending flow
      // further down.
      if (!parsed || !(own_link || loopback) || !parsed->state) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      params = std::move(*parsed);
    } else {
      const bool plausible = !trimmed.empty() && trimmed.size() <= 2048 &&
                             std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                               // The cast matters: std::isalnum is undefined for negative values,
                               // which a plain char can hold for non-ASCII input.
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
                             });
      if (!plausible) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      params.code = trimmed;
    }
    std::uint64_t flow_id = 0;
    std::string verifier;
    {
      std::lock_guard lock(flow_mutex_);
      if (!flow_) {
        // A bare code is assumed to belong to the expired flow, while a link has to carry that
        // flow's state. Otherwise the answer is that no flow is pending.
        const bool expired = expired_state_ && (!params.state || *params.state == *expired_state_);
        answer(reply, fail(expired ? errors::flow_expired() : errors::no_pending_flow()));
        return;
      }
      // Compared before the flag is set, so a link from another sign-in does not use up the
      // pending one.
      if (params.state && *params.state != flow_->state) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      if (flow_->taken->exchange(true)) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      if (now_() - flow_->started >= config_.flow_lifetime) {
        // The flag was set just above and has to be cleared again, or check_expiry would take the
        // flow for one in exchange and leave it in place. Id 0 then signals the expiry once the
        // lock is released.
        flow_->taken->store(false);
        flow_id = 0;
      } else {
        flow_id = flow_->id;
        verifier = flow_->verifier;
        if (!params.state) params.state = flow_->state;
      }
    }
    if (flow_id == 0) {
      check_expiry();
      answer(reply, fail(errors::flow_expired()));
      return;
    }
    complete_callback(flow_id, std::move(params), std::move(verifier), std::move(reply));
  });
}

// There is no reply to answer, so the outcome shows in events or the log. A link of another scheme
// is dropped silently, and the scheme is compared without regard to case.
void SignInClient::handle_deep_link(const std::string& url) {
  post([this, url] {
    const std::string scheme_prefix = config_.link_scheme + ":";
    std::string_view rest(url);
    if (!starts_with_ignoring_case(rest, scheme_prefix)) {
      return;
    }
    rest.remove_prefix(scheme_prefix.size());
    std::optional<std::string> expired;
    std::optional<std::uint64_t> pending;
    {
      std::lock_guard lock(flow_mutex_);
      if (flow_) pending = flow_->id;
      expired = expired_state_;
    }
    // A stray link with no sign-in to relate to is logged but raises no error event.
    if (!pending && !expired) {
      log::info(kLogTarget, "Sign-in link ignored: no sign-in in progress");
      return;
    }
    // Brings both link forms to one path: "//auth/callback?code=a" becomes
    // "/auth/callback?code=a", which is what the single-slash form already looks like.
    if (rest.starts_with("//")) rest.remove_prefix(1);
    const auto question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    std::optional<CallbackParams> params;
    if ((path == "/auth/callback") && question != std::string_view::npos) params = parse_callback_query(rest.substr(question + 1));
    // An error in place of a code is valid here; complete_callback then treats it as declined.
    if (!params || !params->state || (!params->code && !params->error)) {
      emit_error(errors::invalid_callback());
      return;
    }
    std::uint64_t flow_id = 0;
    std::string verifier;
    bool is_expired = false;
    {
      // The flow is read afresh, since it may have ended or been replaced after the first lock was
      // released.
      std::lock_guard lock(flow_mutex_);
      if (!flow_) {
        is_expired = expired_state_ && *expired_state_ == *params->state;
      } else if (*params->state == flow_->state) {
        if (now_() - flow_->started >= config_.flow_lifetime) {
          is_expired = true;
        } else if (!flow_->taken->exchange(true)) {
          flow_id = flow_->id;
          verifier = flow_->verifier;
        }
      }
    }
    if (is_expired) {
      check_expiry();
      if (flow_id == 0) {
        std::lock_guard lock(flow_mutex_);
        if (flow_) return;  // another sign-in runs now
      }
      emit_error(errors::flow_expired());
      return;
    }
    // Reached when the state matches no flow or when the flow was already taken, for instance by
    // the loopback callback. An exchange under way is not disturbed.
    if (flow_id == 0) {
      emit_error(errors::invalid_callback());
      return;
    }
    complete_callback(flow_id, std::move(*params), std::move(verifier), {});
  });
}

}  // namespace mirelvanta::signin
