#pragma once

// The local service's state in one SQLite database (WAL): users, sign-in codes, sessions, the credit
// ledger, realtime sessions and uploads. Every call is one transaction; a reply is sent only after
// its transaction committed, so a killed service keeps everything it answered for.
//
// Secrets are never stored: sign-in codes and session tokens are kept as their SHA-256.
// Credits are counted in thousandths (millicredits), so that billing stays exact.
// Thread-safe: one connection, one mutex.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirelvanta::local_service::store {

using Millis = std::int64_t;  // milliseconds since the Unix epoch
Millis now_ms();

struct User {
  std::string id;
  std::string name;
  std::string email;
  std::string image;  // empty: none
  std::string plan;   // "none", "trial", "member", "expired"
};

struct Session {
  std::string id;
  std::string user_id;
  Millis created = 0;
  Millis expires = 0;
};

// A sign-in code as the page issued it.
struct CodeGrant {
  std::string code_hash;
  std::string user_id;
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;  // S256
  Millis expires = 0;
};

enum class RedeemError { unknown_code, reused_code, expired_code, client_mismatch, state_mismatch, pkce_mismatch, storage };

struct Redeemed {
  User user;
  Session session;
};

enum class TokenState { valid, ended, unknown };
struct TokenLookup {
  TokenState state = TokenState::unknown;
  bool current = false;  // the session's newest token, not a rotated one in its grace period
  Session session;
  User user;
};

struct RealtimeSession {
  std::string id;
  std::string user_id;
  std::string idempotency_key;
  std::string model;
  std::string prompt;
  std::string ref_image_url;
  std::string state;  // "created", "live", "stopped", "ended"
  std::string ended_reason;
  std::string xmax_session_uid;
  std::int64_t rate_millis = 0;  // credits per second, in thousandths
  bool billing_enabled = true;
  std::int64_t billed_seconds = 0;
  Millis created = 0;
  Millis bound = 0;
  std::string connected_uid;  // the session id the realtime endpoint gave its one connection
};

struct NewRealtimeSession {
  std::string id;
  std::string idempotency_key;
  std::string model;
  std::string prompt;
  std::string ref_image_url;
  std::string api_key_hash;
  std::int64_t rate_millis = 0;
  bool billing_enabled = true;
};

enum class CreateRefusal { active_session_exists, insufficient_credits, storage };
struct CreateOutcome {
  RealtimeSession session;
  bool replayed = false;  // the idempotency key named an existing session
};

enum class ClaimRefusal { unknown_key, key_used, session_over, storage };

enum class SessionChangeError { not_found, ended, storage };

struct BillResult {
  std::int64_t charged_millis = 0;  // by this report
  std::int64_t balance_millis = 0;  // after it
  bool ended = false;               // the balance ran out: the session is over
};

struct Upload {
  std::string id;
  std::string user_id;
  std::string file_name;
  std::string content_type;
  std::int64_t size = 0;
};

// A session that was created but never bound stops counting as active after this long.
inline constexpr Millis kUnboundSessionLife = 120'000;

class Store {
 public:
  // Opens (creating and migrating) the database at `file`. New databases get the demo users.
  static std::expected<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int schema_version();

  // Users.
  std::expected<std::vector<User>, std::string> users();
  std::expected<std::optional<User>, std::string> user(const std::string& id);
  // Fails "email_taken" when a user has that address already.
  std::expected<User, std::string> create_user(const std::string& name, const std::string& email,
                                               const std::string& plan, std::int64_t initial_credits_millis);

  // Sign-in codes: single use; redeeming checks client, state and the PKCE S256 verifier and opens a
  // session whose token has the hash `token_hash`. A code presented twice also ends the session that
  // its first use opened.
  std::expected<void, std::string> add_code(const CodeGrant& grant);
  std::expected<Redeemed, RedeemError> redeem_code(const std::string& code_hash, const std::string& client_id,
                                                   const std::string& state, const std::string& code_verifier,
                                                   const std::string& token_hash, Millis session_life, Millis now);

  // Sessions. A rotated token stays valid until `grace_until`, for requests already under way.
  std::expected<TokenLookup, std::string> lookup_token(const std::string& token_hash, Millis now);
  std::expected<void, std::string> end_session(const std::string& session_id, Millis now);
  std::expected<void, std::string> rotate_token(const std::string& session_id, const std::string& old_hash,
                                                const std::string& new_hash, Millis grace_until);

  // Credits.
  std::expected<std::int64_t, std::string> balance_millis(const std::string& user_id);
  std::expected<void, std::string> add_credits(const std::string& user_id, std::int64_t delta_millis,
                                               const std::string& reason);

  // Realtime sessions. Creation is idempotent per (user, key): the same key returns the same session.
  std::expected<CreateOutcome, CreateRefusal> create_realtime(const std::string& user_id, const NewRealtimeSession& s,
                                                              Millis now);
  std::expected<std::optional<RealtimeSession>, std::string> realtime(const std::string& id);
  std::expected<std::optional<RealtimeSession>, std::string> realtime_by_api_key(const std::string& api_key_hash);
  // The realtime endpoint's one connection per temporary key: records `connected_uid` for the
  // session of the key (by its SHA-256, hex); refuses an unknown key, a key already used and a
  // session that is over or was left unbound too long.
  std::expected<RealtimeSession, ClaimRefusal> claim_realtime_key(const std::string& api_key_hash,
                                                                  const std::string& connected_uid, Millis now);
  std::expected<RealtimeSession, SessionChangeError> bind_realtime(const std::string& id, const std::string& user_id,
                                                                   const std::string& xmax_uid, Millis now);
  std::expected<RealtimeSession, SessionChangeError> stop_realtime(const std::string& id, const std::string& user_id,
                                                                   Millis now);
  // The realtime connection of the session has gone: its key cannot connect again, so a session
  // still open ends (reason "disconnected") rather than blocking the user's next one. Returns
  // whether it ended one.
  std::expected<bool, SessionChangeError> end_realtime_disconnected(const std::string& id, Millis now);
  // Bills a live session for `total_live_seconds` seconds of live time in all (reports may repeat;
  // only seconds not billed before are charged). A balance that cannot pay the next second ends
  // the session with the reason "insufficient_credits".
  std::expected<BillResult, SessionChangeError> bill_live_time(const std::string& id, std::int64_t total_live_seconds,
                                                               Millis now);

  // Uploads.
  std::expected<void, std::string> add_upload(const Upload& upload, Millis now);
  std::expected<std::optional<Upload>, std::string> upload(const std::string& id);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  std::expected<void, std::string> migrate();
  std::expected<std::int64_t, std::string> balance_locked(const std::string& user_id);
  std::expected<std::optional<RealtimeSession>, std::string> realtime_locked(const std::string& column,
                                                                             const std::string& value);

  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace mirelvanta::local_service::store
