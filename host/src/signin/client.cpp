/*
 * Signs the user in through the browser with PKCE, keeps the resulting session in a store, and
 * forwards the page's HTTP requests with the session token attached. Session and flow work is
 * posted to one worker thread, and the completions of the host's own requests post back to it, so
 * those steps run one after another. A flow is pending until a loopback callback, a link or a
 * pasted code sets its taken flag; the code is then exchanged and the flow ended. The flow, the
 * token cache and the stream table each have their own mutex, because they are also touched
 * outside the worker.
 */
#include "signin/client.hpp"

#include <glib.h>

#include <atomic>

#include "common/thread_name.hpp"
#include "logging/log.hpp"
#include "signin/pkce.hpp"

namespace mirelvanta::signin {

namespace {

constexpr std::string_view kLogTarget = "mirelvanta_app_lib::signin";
constexpr std::string_view kSessionKey = "session";
// Under this key lies the SHA-256 of a signed-out token, not the token itself. load_session
// compares it with the stored session.
constexpr std::string_view kSignOutMarkKey = "signed-out";
// How long the listener of a finished sign-in still answers a reload ("Already used").
constexpr std::chrono::milliseconds kListenerGrace{10000};

using Json = nlohmann::ordered_json;

CommandResult ok(Json value) { return CommandResult{std::move(value)}; }
CommandResult fail(const SignInError& error) { return std::unexpected(error.to_json()); }

// An empty reply is allowed: loopback callbacks and deep links have no one waiting and report
// through events. An exception from the reply is swallowed, so it cannot disturb the step that was
// answering.
void answer(const Reply& reply, CommandResult result) {
  if (!reply) return;
  try {
    reply(std::move(result));
  } catch (...) {
    log::warn(kLogTarget, "a sign-in command's reply was lost: the page's side failed to take it");
  }
}

bool success_status(long status) { return status >= 200 && status <= 299; }

std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

// RFC 3339 time as seconds since the epoch.
std::optional<std::int64_t> parse_rfc3339(const std::string& text) {
  // With no default time zone given, a text without an offset or Z fails to parse and gives
  // nullopt.
  GDateTime* time = g_date_time_new_from_iso8601(text.c_str(), nullptr);
  if (time == nullptr) return std::nullopt;
  const std::int64_t seconds = g_date_time_to_unix(time);
  g_date_time_unref(time);
  return seconds;
}

// Session expiry is a calendar time, so this reads the system clock; the lifetime of a flow is
// measured with now_ instead.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A textual body goes to the page as text when it is valid UTF-8, anything else as Base64.
bool is_textual(const HeaderList& headers) {
  auto type = header_value(headers, "content-type");
  if (!type) return false;
  std::string lower = *type;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("text/") || lower.find("json") != std::string::npos || lower.find("xml") != std::string::npos ||
         lower.find("javascript") != std::string::npos || lower.find("x-www-form-urlencoded") != std::string::npos;
}

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

// Takes the body by value: a text body moves into the reply instead of being copied (replies reach 1 MB).
Json body_json(std::string bytes, const HeaderList& headers) {
  // An empty body is null in the reply, not an empty text.
  if (bytes.empty()) return nullptr;
  // The declared type is not enough: dumping JSON that contains invalid UTF-8 would throw, so such
  // bytes take the Base64 branch.
  if (is_textual(headers) && valid_utf8(bytes)) {
    Json reply = Json::object();
    reply["encoding"] = "text";
    reply["data"] = std::move(bytes);
    return reply;
  }
  return Json{{"encoding", "base64"},
              {"data", base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))}};
}

Json headers_json(const HeaderList& headers) {
  Json list = Json::array();
  // A list of pairs, unlike an object, keeps repeated names and their order.
  for (const auto& [name, value] : headers) list.push_back(Json::array({name, value}));
  return list;
}

// The page's bridge request record.
struct BridgeRequest {
  std::uint32_t id = 0;
  std::string url;
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
};

// Copies the page's record into typed fields, stopping at the first one that does not fit. For
// headers and body, null counts as absent; a null method is an error. No URL or header policy is
// applied here, that follows in start_bridged.
std::expected<BridgeRequest, SignInError> read_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(errors::invalid_request("the request must be an object"));
  BridgeRequest request;
  auto id = value.find("id");
  // The type test comes before the reads, so -1, 1.5 and "7" are refused without a conversion. The
  // upper limit is the largest value the 32-bit id can hold.
  if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() < 1 ||
      id->get<std::uint64_t>() > 4294967295ULL) {
    return std::unexpected(errors::invalid_request("id must be an integer from 1 to 4294967295"));
  }
  request.id = static_cast<std::uint32_t>(id->get<std::uint64_t>());
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::unexpected(errors::invalid_request("url must be a string"));
  request.url = url->get<std::string>();
  auto method = value.find("method");
  // A missing method means GET. Upper-casing a given one lets the body rule below recognise "get"
  // and "head" too.
  request.method = "GET";
  if (method != value.end()) {
    if (!method->is_string()) return std::unexpected(errors::invalid_request("method must be a string"));
    request.method = method->get<std::string>();
    for (char& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (auto headers = value.find("headers"); headers != value.end() && !headers->is_null()) {
    if (!headers->is_array()) return std::unexpected(errors::invalid_request("headers must be a list of pairs"));
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected(errors::invalid_request("headers must be a list of pairs"));
      }
      request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto body = value.find("body"); body != value.end() && !body->is_null()) {
    // Both keys are confirmed before they are indexed, since indexing a const JSON object with a
    // missing key is undefined.
    if (!body->is_object() || !body->contains("encoding") || !body->contains("data") || !(*body)["encoding"].is_string() ||
        !(*body)["data"].is_string()) {
      return std::unexpected(errors::invalid_request("body must be null or {encoding, data}"));
    }
    const auto& encoding = (*body)["encoding"].get_ref<const std::string&>();
    const auto& data = (*body)["data"].get_ref<const std::string&>();
    if (encoding == "text") {
      request.body = data;
    } else if (encoding == "base64") {
      std::string bytes;
      if (!base64_decode(data, bytes)) return std::unexpected(errors::invalid_request("body is not valid Base64"));
      request.body = std::move(bytes);
    } else {
      return std::unexpected(errors::invalid_request("unknown body encoding"));
    }
    // Tests for the presence of a body, not its length: an empty text body with GET is refused
    // too.
    if (request.method == "GET" || request.method == "HEAD") {
      return std::unexpected(errors::invalid_request("a GET or HEAD request has no body"));
    }
  }
  return request;
}

}  // namespace

SignInClient::SignInClient(SignInClientOptions options)
    : config_(std::move(options.config)),
      store_(std::move(options.store)),
      browser_(std::move(options.browser)),
      events_(options.events),
      now_(options.now ? std::move(options.now) : SteadyNow{[] { return std::chrono::steady_clock::now(); }}) {
  // The worker starts last, when the transport and the other members it may use exist.
  transport_ = std::make_unique<HttpTransport>(config_.ca_file);
  worker_ = std::thread([this] { worker_loop(); });
}

SignInClient::~SignInClient() { shutdown(); }

// Runs once; a second call returns at once. The order matters: closed_ turns away new commands,
// the listener and the transport stop, and stopping_ is set after that, so work posted by aborted
// transfers is still accepted and run before the join. It must not be called from a worker task,
// which would be joining itself.
void SignInClient::shutdown() {
  if (closed_.exchange(true)) return;
  std::optional<Flow> flow;
  {
    std::lock_guard lock(flow_mutex_);
    flow = std::move(flow_);
    flow_.reset();
  }
  if (flow && flow->listener) flow->listener->close();
  transport_->shutdown();  // aborts what still runs; their completions may still post work
  {
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// ---- worker ----

void SignInClient::post(std::function<void()> task) {
  {
    std::lock_guard lock(worker_mutex_);
    if (stopping_) return;  // shut down: what the task would answer is dropped with it
    tasks_.push_back(std::move(task));
  }
  worker_wake_.notify_one();
}

// Does not test stopping_ as post does. The calls that carry a delay are made from worker tasks,
// and the worker empties timers_ before it returns.
void SignInClient::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(worker_mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  worker_wake_.notify_one();
}

// Each turn does one thing, in this order: a queued task, a due timer, stopping, the expiry check,
// sleeping. Tasks rank before stopping, so what was queued before shutdown still runs. The lock is
// released around each task because tasks post further work.
void SignInClient::worker_loop() {
  set_current_thread_name("signin-worker");
  auto next_expiry_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // A throwing task is logged and dropped; otherwise the exception would leave the thread
      // function and end the process.
      try {
        task();
      } catch (const std::exception& e) {
        log::error(kLogTarget, std::string("Sign-in task failed: ") + e.what());
      } catch (...) {
        log::error(kLogTarget, "Sign-in task failed");
      }
      lock.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      // Joins the queue instead of running here, which puts it behind waiting tasks and under the
      // same exception handling.
      tasks_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
      continue;
    }
    if (stopping_) {
      // Listeners waiting out their grace close now.
      std::vector<std::function<void()>> left;
      for (auto& [when, task] : timers_) left.push_back(std::move(task));
      timers_.clear();
      lock.unlock();
      for (auto& task : left) task();
      return;
    }
    // About once a second, later when tasks keep the worker busy. The paths that accept a callback
    // or a code compare the time themselves, so a late check does not lengthen a flow's life.
    if (now >= next_expiry_check) {
      next_expiry_check = now + std::chrono::seconds(1);
      lock.unlock();
      check_expiry();
      lock.lock();
      continue;
    }
    // Sleeps until the earlier of the next expiry check and the first timer. An early wake-up does
    // no harm, since the loop looks at everything again.
    auto wake = next_expiry_check;
    if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first);
    worker_wake_.wait_until(lock, wake);
  }
}

// Waits for the tasks queued before it by queuing a marker behind them; timers not yet due are not
// waited for. It must not be called from a worker task or after shutdown, because the marker would
// never run and the wait would not end.
void SignInClient::drain() {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  post([&] {
    // Notifying under the lock keeps the waiting caller from returning and destroying the
    // condition variable, which lives on its stack, while it is still in use.
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

// ---- events ----

void SignInClient::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (events_ == nullptr) return;
  if (auto sent = events_->emit_to_all(event, payload); !sent) {
    log::warn(kLogTarget, "Failed to emit " + std::string(event) + ": " + sent.error());
  }
}

void SignInClient::emit_error(const SignInError& error) { emit(kErrorEvent, error.to_json()); }

// ---- flow ----

std::optional<SignInClient::Flow> SignInClient::end_flow_locked(std::uint64_t flow_id) {
  // The caller holds flow_mutex_. Id 0 means whichever flow is current; another id ends just that
  // flow, so a late completion cannot end its successor.
  if (!flow_ || (flow_id != 0 && flow_->id != flow_id)) return std::nullopt;
  std::optional<Flow> ended = std::move(flow_);
  // A moved-from optional still counts as filled, so flow_ has to be emptied explicitly.
  flow_.reset();
  return ended;
}

void SignInClient::close_listener_later(const std::shared_ptr<LoopbackListener>& listener,
                                        std::chrono::milliseconds grace) {
  if (!listener) return;
  // Even without grace the close is queued and not done here: check_expiry can be reached from
  // judge_loopback, which is the listener's own callback. The captured pointer keeps the listener
  // alive until then.
  if (grace.count() == 0) {
    post([listener] { listener->close(); });
  } else {
    post_after(grace, [listener] { listener->close(); });
  }
}

// Checks the options on the calling thread, then builds the flow on the worker: secrets, listener,
// sign-in URL, and finally the browser. The reply says that the sign-in has begun; its outcome
// arrives later as an event.
void SignInClient::request_auth(const nlohmann::json& options, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  if (!options.is_null() && !options.is_object()) {
    answer(reply, fail(errors::invalid_request("options must be an object")));
    return;
  }
  // Only the default provider and the loopback transport exist here.
  if (options.is_object()) {
    for (const auto& [key, expected] : {std::pair<std::string, std::string>{"provider", "default"}, {"transport", "loopback"}}) {
      auto found = options.find(key);
      // A missing or null option is accepted as the default.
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
      std::lock_guard lock(flow_mutex_);
      // Reserved before the listener starts, because its callback needs the id. A callback
      // arriving before the flow is stored finds no match and is turned down.
      flow_id = next_flow_id_++;
    }
    // Shared by the flow and the listener's callback, so it outlives the flow: a browser reload
    // after the sign-in ended is still recognised as already used.
    auto taken = std::make_shared<std::atomic<bool>>(false);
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
    // Escaped because it is a URL inside a query: ":" becomes %3A and "/" becomes %2F. GLib
    // allocates the text, hence the g_free below.
    char* redirect = g_uri_escape_string(flow.listener->redirect_uri().c_str(), nullptr, FALSE);
    flow.url = config_.sign_in_page + "?client_id=" + config_.client_id + "&state=" + flow.state +
               "&code_challenge=" + pkce->challenge + "&code_challenge_method=S256&v=1&redirect_uri=" + redirect;
    g_free(redirect);
    const std::string url = flow.url;
    std::optional<Flow> replaced;
    {
      std::lock_guard lock(flow_mutex_);
      // The newest request wins. An earlier flow whose code is already being exchanged is replaced
      // as well; finish_sign_in then no longer finds its id and stores nothing.
      replaced = std::move(flow_);
      flow_ = std::move(flow);
      // Forgotten so that links and codes are judged against the new flow and not reported as
      // expired on account of an older one.
      expired_state_.reset();
    }
    if (replaced) {
      close_listener_later(replaced->listener, std::chrono::milliseconds(0));
      emit_error(errors::superseded());
    }
    log::info(kLogTarget, "Sign-in started");
    bool opened = false;
    if (browser_) {
      auto result = browser_->open(url);
      opened = result.has_value();
      if (!result) log::warn(kLogTarget, "Could not open the browser: " + result.error());
    }
    // A browser that is missing or did not open is no failure: the reply carries the URL with
    // opened set to false, so the page can show it.
    answer(reply, ok(Json{{"url", url}, {"opened", opened}, {"transport", "loopback"}}));
  });
}

// Cancelling with no flow running succeeds without an event. A flow in the middle of its code
// exchange can be cancelled too: the transfer runs on, but finish_sign_in then finds no flow to
// complete.
void SignInClient::cancel_auth(Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, reply = std::move(reply)] {
    std::optional<Flow> ended;
    {
      std::lock_guard lock(flow_mutex_);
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

// Ends a flow whose time is up and announces it. Several paths call this; the event comes from the
// call that actually removes the flow. It takes flow_mutex_ itself, so callers must have released
// it.
void SignInClient::check_expiry() {
  std::optional<Flow> ended;
  {
    std::lock_guard lock(flow_mutex_);
    // A taken flow is left alone, since its code is being exchanged and finish_sign_in will end
    // it.
    if (flow_ && !flow_->taken->load() && now_() - flow_->started >= config_.flow_lifetime) {
      // Remembered so that a link or code arriving afterwards can be answered with "expired"
      // instead of "no sign-in".
      expired_state_ = flow_->state;
      ended = end_flow_locked(0);
    }
  }
  if (!ended) return;
  close_listener_later(ended->listener, std::chrono::milliseconds(0));
  log::info(kLogTarget, "Sign-in expired");
  emit_error(errors::flow_expired());
}

// Gives the listener its verdict at once and leaves the code exchange to the worker. Accepted
// therefore means that the callback belongs to this flow and took it, not that the user is signed
// in.
CallbackVerdict SignInClient::judge_loopback(std::uint64_t flow_id, const std::shared_ptr<std::atomic<bool>>& taken,
                                             const CallbackParams& params) {
  // Tested before the flow is looked up, because a finished flow is gone and a reload would
  // otherwise be called a mismatch.
  if (taken->load()) return CallbackVerdict::AlreadyUsed;
  std::string verifier;
  bool expired = false;
  {
    std::lock_guard lock(flow_mutex_);
    // A wrong or missing state leaves the flow pending, so the genuine callback can still arrive.
    if (!flow_ || flow_->id != flow_id || !params.state || *params.state != flow_->state) return CallbackVerdict::Mismatch;
    if (now_() - flow_->started >= config_.flow_lifetime) {
      expired = true;
    } else if (taken->exchange(true)) {
      return CallbackVerdict::AlreadyUsed;
    } else {
      verifier = flow_->verifier;
    }
  }
  if (expired) {
    check_expiry();
    return CallbackVerdict::Mismatch;
  }
  // A copy of its own (a plain capture of the const reference would stay const and never move).
  post([this, flow_id, params = CallbackParams{params}, verifier = std::move(verifier)]() mutable {
    complete_callback(flow_id, std::move(params), std::move(verifier), {});
  });
  return CallbackVerdict::Accepted;
}

// Runs on the worker once the flow has been taken. A callback without a code is a refusal by the
// user and ends the flow here; with a code, it is exchanged for a session and finish_sign_in takes
// over. The reply is empty unless authenticate started this.
void SignInClient::complete_callback(std::uint64_t flow_id, CallbackParams params, std::string verifier, Reply reply) {
  if (!params.code || params.code->empty()) {
    std::optional<Flow> ended;
    {
      std::lock_guard lock(flow_mutex_);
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
  // The verifier leaves the host here for the first time; the sign-in URL carried the challenge.
  // That pairing lets the service tie the code to the client that began the flow.
  request.body = nlohmann::json{{"client_id", config_.client_id},
                                {"code", *params.code},
                                {"state", params.state.value_or("")},
                                {"code_verifier", verifier}}
                     .dump();
  request.answer_timeout = config_.answer_timeout;
  request.max_body_bytes = std::size_t{1} << 20;
  std::uint64_t key = 0;
  {
    std::lock_guard lock(streams_mutex_);
    // Bridged requests use the page's id as their transport key, so a key equal to one of those
    // would let fetch_cancel reach this transfer.
    key = next_internal_key_++;
  }
  transport_->start(key, std::move(request),
                    {{}, {}, [this, flow_id, reply](std::expected<HttpResponse, SignInError> result) mutable {
                       // The completion moves the result to the worker. The flow travels as an id,
                       // because it may be replaced or cancelled in the meantime.
                       post([this, flow_id, reply = std::move(reply), result = std::move(result)]() mutable {
                         finish_sign_in(flow_id, std::move(result), std::move(reply));
                       });
                     }});
}

// Ends the flow before looking at the result, so a failed exchange uses it up as well and the user
// has to start again. Failures after that point go through one lambda that logs, emits and replies
// alike.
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
  auto parsed = nlohmann::json::parse(result->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("user") || !parsed["user"].is_object()) return failed(errors::bridge_unparseable());
  StoredSession session;
  // The header takes precedence over the body's token field. A header that token_from_header
  // refuses does not fail the sign-in; the body is tried next.
  if (auto header = header_value(result->head.headers, "set-auth-token"); header && token_from_header(*header)) {
    session.token = *token_from_header(*header);
  } else if (parsed.contains("token") && parsed["token"].is_string() && token_from_header(parsed["token"].get<std::string>())) {
    session.token = *token_from_header(parsed["token"].get<std::string>());
  } else {
    return failed(errors::bridge_unparseable());
  }
  session.user = parsed["user"];
  if (parsed.contains("session") && parsed["session"].is_object()) {
    session.session = parsed["session"];
    if (session.session.contains("expiresAt") && session.session["expiresAt"].is_string()) {
      session.expires_at = session.session["expiresAt"].get<std::string>();
    }
  }
  // Saved before the success is announced: if the store refuses the session, the sign-in is
  // reported as failed although the service accepted it.
  if (auto saved = save_session(session); !saved) return failed(saved.error());
  // A failure here is logged and no more, because the mark holds the hash of an earlier token and
  // does not match a different new one.
  if (auto cleared = store_->erase(kSignOutMarkKey); !cleared) {
    log::warn(kLogTarget, "Could not clear the sign-out mark: " + cleared.error().message);
  }
  log::info(kLogTarget, "Signed in");
  // Passing through text turns the sorted JSON type into the ordered one used for replies. The
  // token is in neither the event nor the reply.
  Json user = Json::parse(session.user.dump());
  emit(kAuthenticatedEvent, Json{{"user", user}});
  answer(reply, ok(Json{{"user", user}}));
}

// Takes what the user pasted, a bare code or a whole callback link, and completes the pending flow
// with it. Malformed input is refused before the flow is touched, so a typing error does not use
// it up.
void SignInClient::authenticate(const std::string& code, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, code, reply = std::move(reply)]() mutable {
    std::string trimmed = code;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(trimmed.begin());
    CallbackParams params;
    const bool link = trimmed.find("://") != std::string::npos || trimmed.starts_with(config_.link_scheme + ":");
    if (link) {
      // A whole callback link: of the app's scheme, or the loopback redirect itself.
      const auto question = trimmed.find('?');
      auto parsed = question == std::string::npos ? std::nullopt : parse_callback_query(std::string_view(trimmed).substr(question + 1));
      const std::string head = trimmed.substr(0, question);
      const bool own_link = head == config_.link_scheme + "://auth/callback" || head == config_.link_scheme + ":/auth/callback";
      // The port is left open at this point; it is the state, required on the same footing for
      // both link forms, that ties the link to the flow below.
      const bool loopback = head.starts_with("http://127.0.0.1:") && head.ends_with(std::string(kCallbackPath));
      if (!parsed || !(own_link || loopback) || !parsed->state) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      params = std::move(*parsed);
    } else {
      // Letters, digits and the four marks that need no escaping in a URL, 2048 characters at
      // most.
      const bool plausible = !trimmed.empty() && trimmed.size() <= 2048 &&
                             std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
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
        // A bare code has no state to compare, so any remembered expired flow is enough to report
        // expiry; a link must carry that flow's state.
        const bool expired = expired_state_ && (!params.state || *params.state == *expired_state_);
        answer(reply, fail(expired ? errors::flow_expired() : errors::no_pending_flow()));
        return;
      }
      if (params.state && *params.state != flow_->state) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      // Set after the state comparison, so a link from another sign-in leaves this flow usable.
      if (flow_->taken->exchange(true)) {
        answer(reply, fail(errors::invalid_code()));
        return;
      }
      if (now_() - flow_->started >= config_.flow_lifetime) {
        // Given back because check_expiry skips taken flows and would otherwise leave this one in
        // place.
        flow_->taken->store(false);
        flow_id = 0;
      } else {
        flow_id = flow_->id;
        verifier = flow_->verifier;
        // The token request sends the state, so a bare code borrows the flow's own.
        if (!params.state) params.state = flow_->state;
      }
    }
    if (flow_id == 0) {
      check_expiry();
      answer(reply, fail(errors::flow_expired()));
      return;
    }
    // Called directly, as this already runs on the worker. The reply goes along and is answered
    // when the exchange ends.
    complete_callback(flow_id, std::move(params), std::move(verifier), std::move(reply));
  });
}

// Handles a link of the app's scheme. There is no reply, so problems are reported as error events.
// Links of other schemes are ignored, the scheme being compared without regard to case.
void SignInClient::handle_deep_link(const std::string& url) {
  post([this, url] {
    const std::string scheme_prefix = config_.link_scheme + ":";
    std::string_view rest(url);
    if (rest.size() < scheme_prefix.size() || g_ascii_strncasecmp(url.c_str(), scheme_prefix.c_str(), scheme_prefix.size()) != 0) {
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
    // With neither a running nor a remembered flow the link is just logged, so an old link opened
    // later raises no error on the page.
    if (!pending && !expired) {
      log::info(kLogTarget, "Sign-in link ignored: no sign-in in progress");
      return;
    }
    // Makes both link forms alike: "//auth/callback" loses one slash and becomes "/auth/callback",
    // which the single-slash form already is.
    if (rest.starts_with("//")) rest.remove_prefix(1);
    const auto question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    std::optional<CallbackParams> params;
    if ((path == "/auth/callback") && question != std::string_view::npos) params = parse_callback_query(rest.substr(question + 1));
    // A link with an error and no code is complete too: complete_callback treats it as declined.
    if (!params || !params->state || (!params->code && !params->error)) {
      emit_error(errors::invalid_callback());
      return;
    }
    std::uint64_t flow_id = 0;
    std::string verifier;
    bool is_expired = false;
    {
      // Looked up afresh, since the lock was released in between and the loopback callback may
      // have taken the flow.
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
    // Reached when the state did not match or the flow was already taken by another callback.
    if (flow_id == 0) {
      emit_error(errors::invalid_callback());
      return;
    }
    complete_callback(flow_id, std::move(*params), std::move(verifier), {});
  });
}

// ---- session ----

std::expected<std::optional<SignInClient::StoredSession>, SignInError> SignInClient::load_session() {
  // Reads the session from the store, with three outcomes: a session, none, or an error. It also
  // brings token_cache_ into line, which is why callers must not hold token_mutex_.
  auto text = store_->get(kSessionKey);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    std::lock_guard lock(token_mutex_);
    // The cache has two layers: an empty outer optional means the store has not been read yet, an
    // empty inner one means it is known that there is no session.
    token_cache_ = std::optional<std::string>{};
    return std::optional<StoredSession>{};
  }
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
  // A damaged record is an error, not a sign-out: it stays in the store and the cache is left as
  // it was.
  if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string()) {
    return std::unexpected(errors::store("the stored session cannot be read"));
  }
  StoredSession session;
  session.token = parsed["token"].get<std::string>();
  session.user = parsed.value("user", nlohmann::json());
  session.session = parsed.value("session", nlohmann::json());
  session.expires_at = parsed.value("expiresAt", std::string());
  // A session signed out of is never taken up again, even when its removal failed.
  auto mark = store_->get(kSignOutMarkKey);
  if (mark && *mark && **mark == sha256_hex(session.token)) {
    (void)store_->erase(kSessionKey);
    std::lock_guard lock(token_mutex_);
    token_cache_ = std::optional<std::string>{};
    return std::optional<StoredSession>{};
  }
  {
    // Every write of the store also sets the cache, so a cached token is never older than the stored
    // one; it is newer while a rotated token is on its way to the store, and must not be set back.
    std::lock_guard lock(token_mutex_);
    if (!token_cache_) token_cache_ = std::optional<std::string>{session.token};
  }
  return std::optional<StoredSession>{std::move(session)};
}

std::expected<void, SignInError> SignInClient::save_session(const StoredSession& session) {
  nlohmann::json record{{"token", session.token}, {"user", session.user}, {"session", session.session}, {"expiresAt", session.expires_at}};
  auto saved = store_->put(kSessionKey, record.dump());
  if (!saved) return saved;
  std::lock_guard lock(token_mutex_);
  // Set after the store has accepted the record, so a failed write leaves the cache unchanged.
  token_cache_ = std::optional<std::string>{session.token};
  return {};
}

std::expected<void, SignInError> SignInClient::remove_session() {
  {
    std::lock_guard lock(token_mutex_);
    // Cleared before the erase, so requests stop carrying the token even if the store then fails.
    token_cache_ = std::optional<std::string>{};
  }
  return store_->erase(kSessionKey);
}

// The lock is released before load_session, which takes it itself. A store error gives nullopt
// like a missing session, so the request then goes out without authorization.
std::optional<std::string> SignInClient::current_token() {
  {
    std::lock_guard lock(token_mutex_);
    if (token_cache_) return *token_cache_;
  }
  auto session = load_session();
  if (!session || !*session) return std::nullopt;
  return (*session)->token;
}

// Takes over a new token from a reply. The cache changes at once, so following requests use it,
// while the slower store write is left to the worker.
void SignInClient::rotate_token(const HttpHead& head) {
  auto header = header_value(head.headers, "set-auth-token");
  if (!header) return;
  auto token = token_from_header(*header);
  if (!token) return;
  {
    std::lock_guard lock(token_mutex_);
    // An unchanged token ends here and spares the store a write.
    if (token_cache_ && *token_cache_ == *token) return;
    token_cache_ = token;
  }
  post([this, token = *token] {
    auto session = load_session();
    // If the session was removed in the meantime, the token is not stored, and load_session has
    // just set the cache back to "none".
    if (!session || !*session) return;
    (*session)->token = token;
    if (auto saved = save_session(**session); !saved) log::warn(kLogTarget, "Could not keep the rotated session: " + saved.error().code);
  });
}

// Answers with the stored session, confirmed by the service unless cached_only is set. A session
// past its expiry is removed without asking. The offline flag in the answer tells the page that
// the data was not confirmed.
void SignInClient::get_session(bool cached_only, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, cached_only, reply = std::move(reply)] {
    auto loaded = load_session();
    if (!loaded) return answer(reply, fail(loaded.error()));
    if (!*loaded) return answer(reply, ok(nullptr));
    StoredSession stored = std::move(**loaded);
    if (!stored.expires_at.empty()) {
      // An expiry that is missing or cannot be parsed does not count as expired; the service
      // decides then.
      if (auto expiry = parse_rfc3339(stored.expires_at); expiry && *expiry <= unix_now()) {
        (void)remove_session();
        emit(kSignedOutEvent, Json{{"reason", "expired"}});
        return answer(reply, ok(nullptr));
      }
    }
    const auto report = [](const StoredSession& session, bool offline) {
      return Json{{"user", Json::parse(session.user.dump())}, {"session", Json::parse(session.session.dump())}, {"offline", offline}};
    };
    if (cached_only) return answer(reply, ok(report(stored, true)));
    HttpRequest request;
    request.url = config_.api_base + "/get-session";
    request.headers = {{"Authorization", "Bearer " + stored.token}, {"Accept", "application/json"}};
    request.answer_timeout = config_.answer_timeout;
    request.max_body_bytes = std::size_t{1} << 20;
    std::uint64_t key = 0;
    {
      std::lock_guard lock(streams_mutex_);
      key = next_internal_key_++;
    }
    transport_->start(key, std::move(request), {{}, {}, [this, stored, reply, report](std::expected<HttpResponse, SignInError> result) {
      post([this, stored, reply, report, result = std::move(result)]() mutable {
        if (!result) {
          // When the service cannot be reached, the stored session stands in. Other failures are
          // passed on, and the session stays stored in both cases.
          if (result.error().code == "NETWORK") return answer(reply, ok(report(stored, true)));
          return answer(reply, fail(result.error()));
        }
        rotate_token(result->head);
        const long status = result->head.status;
        auto parsed = nlohmann::json::parse(result->body, nullptr, false);
        // The service denies the session by 401, by 403, or by a success whose body is the JSON
        // value null. A body that does not parse is not read as a denial; like a status of 500 it
        // ends in SERVER_ERROR below and leaves the session stored.
        if (status == 401 || status == 403 || (success_status(status) && parsed.is_null() && !parsed.is_discarded())) {
          (void)remove_session();
          log::info(kLogTarget, "The stored session is no longer valid");
          emit(kSignedOutEvent, Json{{"reason", "revoked"}});
          return answer(reply, ok(nullptr));
        }
        // The complete shape is checked before anything is overwritten, so a partial answer cannot
        // replace a good record.
        const bool fits = success_status(status) && parsed.is_object() && parsed.contains("session") &&
                          parsed["session"].is_object() && parsed["session"].contains("id") &&
                          parsed["session"].contains("expiresAt") && parsed["session"]["expiresAt"].is_string() &&
                          parse_rfc3339(parsed["session"]["expiresAt"].get<std::string>()) && parsed.contains("user") &&
                          parsed["user"].is_object();
        if (!fits) return answer(reply, fail(SignInError{"SERVER_ERROR", "unexpected get-session response"}));
        StoredSession confirmed = stored;
        {
          std::lock_guard lock(token_mutex_);
          // The stored copy was taken before the request. rotate_token may have changed the cache
          // since, and saving the older token would undo that.
          if (token_cache_ && *token_cache_) confirmed.token = **token_cache_;
        }
        confirmed.user = parsed["user"];
        confirmed.session = parsed["session"];
        confirmed.expires_at = parsed["session"]["expiresAt"].get<std::string>();
        if (auto saved = save_session(confirmed); !saved) return answer(reply, fail(saved.error()));
        answer(reply, ok(report(confirmed, false)));
      });
    }});
  });
}

// Tells the service first, then removes the session locally in finish, which runs on the worker.
// With nothing stored, finish runs straight away, and the page still gets its event and a
// successful reply.
void SignInClient::sign_out(Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, reply = std::move(reply)] {
    auto loaded = load_session();
    if (!loaded) return answer(reply, fail(loaded.error()));
    auto finish = [this, reply](std::optional<std::string> token) {
      if (token) {
        // Written before the removal: should the erase fail, load_session finds the matching hash
        // and drops the session on its next read.
        if (auto marked = store_->put(kSignOutMarkKey, sha256_hex(*token)); !marked) return answer(reply, fail(marked.error()));
      }
      if (auto removed = remove_session(); !removed) return answer(reply, fail(removed.error()));
      log::info(kLogTarget, "Signed out");
      emit(kSignedOutEvent, Json{{"reason", "signed-out"}});
      answer(reply, ok(nullptr));
    };
    if (!*loaded) return finish(std::nullopt);
    const std::string token = (*loaded)->token;
    HttpRequest request;
    request.url = config_.api_base + "/sign-out";
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = "{}";
    request.answer_timeout = config_.answer_timeout;
    request.max_body_bytes = std::size_t{1} << 20;
    std::uint64_t key = 0;
    {
      std::lock_guard lock(streams_mutex_);
      key = next_internal_key_++;
    }
    // The service may be unreachable: the local sign-out happens regardless.
    transport_->start(key, std::move(request), {{}, {}, [this, finish, token](std::expected<HttpResponse, SignInError> result) {
      if (!result) log::warn(kLogTarget, "The service did not confirm the sign-out: " + result.error().code);
      post([finish, token] { finish(token); });
    }});
  });
}

// ---- request bridge ----

void SignInClient::fetch(const nlohmann::json& request, Reply reply) { start_bridged(request, std::nullopt, std::move(reply)); }

void SignInClient::fetch_stream(const nlohmann::json& request, std::uint32_t channel, Reply reply) {
  start_bridged(request, channel, std::move(reply));
}

// Shared path of fetch and fetch_stream; a channel makes it a stream. The request is parsed and
// checked on the calling thread, and a refusal is answered before the token is looked up. The
// transfer then starts here or on the worker, depending on the cache.
void SignInClient::start_bridged(const nlohmann::json& value, std::optional<std::uint32_t> channel, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  auto request = read_request(value);
  if (!request) return answer(reply, fail(request.error()));
  auto url = check_bridge_url(request->url, config_);
  if (!url) return answer(reply, fail(url.error()));
  auto headers = filter_request_headers(request->headers);
  if (!headers) return answer(reply, fail(headers.error()));
  const std::uint32_t id = request->id;
  if (channel) {
    // Reserves the id for the life of the stream; on_done releases it. It comes after the checks,
    // so a refused request leaves no entry behind.
    std::lock_guard lock(streams_mutex_);
    if (streams_.contains(id)) return answer(reply, fail(errors::invalid_request("a request with this id is already running")));
    streams_[id] = Stream{*channel, 0, false};
  }
  // Moves its captures into the request, so it may be called once. The token is a parameter
  // because it may have to be read from the store first.
  auto send = [this, id, channel, url = std::move(*url), headers = std::move(*headers), request = std::move(*request),
               reply = std::move(reply)](std::optional<std::string> token) mutable {
    HttpRequest http;
    http.url = std::move(url);
    http.method = request.method;
    http.headers = std::move(headers);
    // Added after the filter, which removed any such header the page had set, so there is one at
    // most.
    if (token) http.headers.emplace_back("Authorization", "Bearer " + *token);
    http.body = std::move(request.body);
    http.stream = channel.has_value();
    http.answer_timeout = config_.answer_timeout;
    http.silence_timeout = config_.stream_silence_timeout;
    http.max_body_bytes = config_.max_response_bytes;
    // Shared by on_head and on_done so that the page gets one reply: whichever comes first
    // answers, and the other uses events.
    auto replied = std::make_shared<bool>(false);
    HttpCallbacks callbacks;
    if (channel) {
      const std::string event = std::string(kStreamEventPrefix) + std::to_string(*channel);
      // The reply goes out as soon as the head is there, and the body follows as events. Rotation
      // reads the unfiltered headers, since the filter hides the token from the page.
      callbacks.on_head = [this, id, reply, replied](const HttpHead& head) {
        rotate_token(head);
        {
          std::lock_guard lock(streams_mutex_);
          if (auto found = streams_.find(id); found != streams_.end()) found->second.head_sent = true;
        }
        *replied = true;
        answer(reply, ok(Json{{"status", head.status},
                              {"statusText", head.status_text},
                              {"headers", headers_json(filter_response_headers(head.headers))},
                              {"streamed", true}}));
      };
      callbacks.on_data = [this, id, event](std::string_view chunk) {
        {
          std::lock_guard lock(streams_mutex_);
          auto found = streams_.find(id);
          if (found == streams_.end()) return DataVerdict::Taken;
          // Tested before the chunk is added, so the window can be exceeded by one chunk. With a
          // window of 100 and 90 bytes unacknowledged, a chunk of 30 is taken and makes 120; the
          // next one pauses. Raw bytes count here, not their Base64 length.
          if (found->second.unacked >= config_.stream_window_bytes) return DataVerdict::Pause;
          found->second.unacked += chunk.size();
        }
        emit(event, Json{{"bytes", base64_encode(std::span(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()))}});
        return DataVerdict::Taken;
      };
      callbacks.on_done = [this, id, event, reply, replied](std::expected<HttpResponse, SignInError> result) {
        {
          std::lock_guard lock(streams_mutex_);
          // Released before the page hears of the end, so it can use the id again when that event
          // arrives.
          streams_.erase(id);
        }
        if (!*replied) {
          *replied = true;
          // Before the head, a failure is the reply itself; after it, the reply is spent and the
          // failure becomes an error event.
          if (!result) return answer(reply, fail(result.error()));
          // The end of the head was never seen: answer with what there is, then end the (empty) body.
          answer(reply, ok(Json{{"status", result->head.status}, {"statusText", result->head.status_text},
                                {"headers", headers_json(filter_response_headers(result->head.headers))},
                                {"streamed", true}}));
          emit(event, Json{{"event", "end"}});
          return;
        }
        if (result) {
          emit(event, Json{{"event", "end"}});
        } else {
          emit(event, Json{{"event", "error"}, {"code", result.error().code}, {"message", result.error().message}});
        }
      };
    } else {
      callbacks.on_done = [this, reply](std::expected<HttpResponse, SignInError> result) {
        if (!result) return answer(reply, fail(result.error()));
        rotate_token(result->head);
        // Uses the unfiltered headers to find the content type. The body is moved out, which
        // leaves the head intact for the reply.
        Json body = body_json(std::move(result->body), result->head.headers);
        answer(reply, ok(Json{{"status", result->head.status},
                              {"statusText", result->head.status_text},
                              {"headers", headers_json(filter_response_headers(result->head.headers))},
                              {"streamed", false},
                              {"body", std::move(body)}}));
      };
    }
    transport_->start(id, std::move(http), std::move(callbacks));
  };
  // With the token at hand the transfer starts from here; otherwise the worker reads the store first.
  // Either way it is queued before any fetch_cancel for it, which goes through the worker.
  std::optional<std::optional<std::string>> cached;
  {
    std::lock_guard lock(token_mutex_);
    cached = token_cache_;
  }
  // A cached "no session" also counts as at hand: the request is then sent without authorization
  // and the store is not read.
  if (cached) return send(*cached);
  post([this, send = std::move(send)]() mutable { send(current_token()); });
}

void SignInClient::fetch_cancel(std::uint32_t id, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  // Through the worker, so that a cancel never overtakes the start of its own request.
  post([this, id, reply = std::move(reply)] {
    // The stream entry is not removed here; that is left to on_done. The reply confirms that the
    // cancel was passed on, not that the transfer has ended.
    transport_->cancel(id);
    answer(reply, ok(nullptr));
  });
}

// The page reports bytes it has consumed, which reopens the window that on_data counts against. An
// unknown id, as after the end of a stream, is answered with success.
void SignInClient::fetch_stream_ack(std::uint32_t id, std::uint64_t bytes, const Reply& reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  bool resume = false;
  {
    std::lock_guard lock(streams_mutex_);
    if (auto found = streams_.find(id); found != streams_.end()) {
      // Limited to what is outstanding, since the unsigned count would wrap: acknowledging 500 of
      // 120 gives 0.
      found->second.unacked -= std::min(found->second.unacked, bytes);
      // The same limit at which on_data pauses. With a window of 100 and 120 outstanding, an
      // acknowledgement of 10 leaves 110 and the stream waits; one of 30 leaves 90 and it resumes.
      resume = found->second.unacked < config_.stream_window_bytes;
    }
  }
  if (resume) transport_->resume(id);
  answer(reply, ok(nullptr));
}

}  // namespace mirelvanta::signin
