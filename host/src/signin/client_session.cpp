// The session in the credential store: reading, keeping and removing it, the token's rotation,
// get_session and sign_out.

#include "signin/client.hpp"
#include "signin/client_support.hpp"
#include "signin/pkce.hpp"
#include "signin/text.hpp"

namespace mirelvanta::signin {

using namespace detail;  // NOLINT(google-build-using-namespace): the client's own helpers

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- session ----

std::expected<std::optional<SignInClient::StoredSession>, SignInError> SignInClient::load_session() {
  auto text = store_->get(kSessionKey);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    std::lock_guard lock(token_mutex_);
    token_cache_ = std::optional<std::string>{};
    return std::optional<StoredSession>{};
  }
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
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
  token_cache_ = std::optional<std::string>{session.token};
  return {};
}

std::expected<void, SignInError> SignInClient::remove_session() {
  {
    std::lock_guard lock(token_mutex_);
    token_cache_ = std::optional<std::string>{};
  }
  return store_->erase(kSessionKey);
}

std::optional<std::string> SignInClient::current_token() {
  {
    std::lock_guard lock(token_mutex_);
    if (token_cache_) return *token_cache_;
  }
  auto session = load_session();
  if (!session || !*session) return std::nullopt;
  return (*session)->token;
}

void SignInClient::rotate_token(const HttpHead& head, const std::optional<std::string>& sent_with) {
  // A reply rotates only the token its request carried, and only while that is still the session's
  // token: a late reply to a request of a session signed out of (or replaced by another user's, or
  // rotated by another reply meanwhile) must not overwrite the session that is stored now.
  if (!sent_with) return;
  auto header = header_value(head.headers, "set-auth-token");
  if (!header) return;
  auto token = token_from_header(*header);
  if (!token || *token == *sent_with) return;
  {
    std::lock_guard lock(token_mutex_);
    if (!token_cache_ || *token_cache_ != sent_with) return;
    token_cache_ = token;
  }
  post([this, sent = *sent_with, token = *token] {
    auto session = load_session();
    if (!session || !*session || (*session)->token != sent) return;
    (*session)->token = token;
    if (auto saved = save_session(**session); !saved) log::warn(kLogTarget, "Could not keep the rotated session: " + saved.error().code);
  });
}

void SignInClient::get_session(bool cached_only, Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, cached_only, reply = std::move(reply)] {
    auto loaded = load_session();
    if (!loaded) return answer(reply, fail(loaded.error()));
    if (!*loaded) return answer(reply, ok(nullptr));
    StoredSession stored = std::move(**loaded);
    if (!stored.expires_at.empty()) {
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
    const std::uint64_t key = internal_key();
    transport_->start(key, std::move(request), {{}, {}, [this, stored, reply, report](std::expected<HttpResponse, SignInError> result) {
      post([this, stored, reply, report, result = std::move(result)]() mutable {
        std::optional<std::string> rotated;
        if (result) {
          rotate_token(result->head, stored.token);
          if (auto header = header_value(result->head.headers, "set-auth-token")) rotated = token_from_header(*header);
        }
        // A late answer about a session that was signed out of or replaced meanwhile (another user
        // signed in) must neither remove nor overwrite the current one: that one is asked about instead.
        if (auto current = current_token(); !current || (*current != stored.token && *current != rotated)) {
          return get_session(false, std::move(reply));
        }
        if (!result) {
          if (result.error().code == "NETWORK") return answer(reply, ok(report(stored, true)));
          return answer(reply, fail(result.error()));
        }
        const long status = result->head.status;
        auto parsed = nlohmann::json::parse(result->body, nullptr, false);
        if (status == 401 || status == 403 || (success_status(status) && parsed.is_null() && !parsed.is_discarded())) {
          (void)remove_session();
          log::info(kLogTarget, "The stored session is no longer valid");
          emit(kSignedOutEvent, Json{{"reason", "revoked"}});
          return answer(reply, ok(nullptr));
        }
        const bool fits = success_status(status) && parsed.is_object() && parsed.contains("session") &&
                          parsed["session"].is_object() && parsed["session"].contains("id") &&
                          parsed["session"].contains("expiresAt") && parsed["session"]["expiresAt"].is_string() &&
                          parse_rfc3339(parsed["session"]["expiresAt"].get<std::string>()) && parsed.contains("user") &&
                          parsed["user"].is_object();
        if (!fits) return answer(reply, fail(SignInError{"SERVER_ERROR", "unexpected get-session response"}));
        StoredSession confirmed = stored;
        {
          std::lock_guard lock(token_mutex_);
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

void SignInClient::sign_out(Reply reply) {
  if (closed_) return answer(reply, fail(errors::aborted()));
  post([this, reply = std::move(reply)] {
    auto loaded = load_session();
    if (!loaded) return answer(reply, fail(loaded.error()));
    auto finish = [this, reply](std::optional<std::string> token) {
      if (token) {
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
    const std::uint64_t key = internal_key();
    // The service may be unreachable: the local sign-out happens regardless.
    transport_->start(key, std::move(request), {{}, {}, [this, finish, token](std::expected<HttpResponse, SignInError> result) {
      if (!result) log::warn(kLogTarget, "The service did not confirm the sign-out: " + result.error().code);
      post([finish, token] { finish(token); });
    }});
  });
}

}  // namespace mirelvanta::signin
