/*
 * Keeps accounts, sign-in codes, sessions, credits, realtime sessions and uploads in one SQLite
 * database. Store::open sets up the connection and brings the schema up to date before handing the
 * store out. From then on each operation takes mutex_, runs short-lived Statement objects on the
 * shared connection and turns SQLite results into values or error codes. Operations that read
 * before they write, or write more than once, wrap the work in a Transaction, so an early return
 * undoes everything. Helpers ending in _locked expect the caller to hold mutex_ already.
 */
#include "store/store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/crypto.hpp"

namespace mirelvanta::local_service::store {
namespace {

// One prepared statement, finalised on scope exit; values bound by position (1-based).
class Statement {
 public:
  // A failed prepare leaves stmt_ null. step() then returns SQLITE_ERROR, so callers need to check
  // only the result of step(), not the constructor or the binds.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // Finalising a null statement does nothing, so a failed prepare needs no special case.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as
  // std::string(seed.id) may die before step() runs. The size is passed explicitly, so the value
  // need not end at a zero byte.
  Statement& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // SQL NULL comes back as an empty string; lookup_token relies on this to tell an open session
  // from an ended one. The byte count is asked for after the text, because fetching the text may
  // convert the value and change its length.
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string{};
  }
  // SQL NULL reads as 0 here, so a nullable column whose NULL matters has to be read through
  // text().
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The message belongs to the connection, not to this statement, so it must be read before
  // another call on db_ replaces it. Holding mutex_ keeps other threads from doing that.
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs every statement in the string, which lets one migration step hold many CREATE TABLE
// commands. It returns no rows and stops at the first error.
std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free, since SQLite allocated the message and the caller
    // must release it.
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so what a method reads cannot be changed by
  // another connection before it writes. If the lock stays busy past the timeout, began() is false
  // and the method must stop. Transactions do not nest: a second BEGIN on the same connection
  // fails.
  explicit Transaction(sqlite3* db) : db_(db) { began_ = exec(db, "BEGIN IMMEDIATE").has_value(); }
  ~Transaction() {
    // Methods declare the transaction before their statements, so on an early return the
    // statements are finalised first and the rollback runs last.
    if (began_ && !done_) (void)exec(db_, "ROLLBACK");
  }
  bool began() const { return began_; }
  bool commit() {
    // A failed COMMIT leaves done_ false, so the destructor still tries to roll back.
    done_ = exec(db_, "COMMIT").has_value();
    return done_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

// Schema steps; the database records how many it has taken (PRAGMA user_version).
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, image TEXT NOT NULL DEFAULT '',
  plan TEXT NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE auth_codes (
  code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, state TEXT NOT NULL, code_challenge TEXT NOT NULL, expires_ms INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), token_hash TEXT NOT NULL UNIQUE,
  code_hash TEXT, created_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, ended_ms INTEGER);
CREATE TABLE retired_tokens (
  token_hash TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id), valid_until_ms INTEGER NOT NULL);
CREATE TABLE credit_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL REFERENCES users(id), delta_millis INTEGER NOT NULL,
  reason TEXT NOT NULL, realtime_session_id TEXT, created_ms INTEGER NOT NULL);
CREATE INDEX credit_ledger_user ON credit_ledger(user_id);
CREATE TABLE realtime_sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), idempotency_key TEXT NOT NULL,
  model TEXT NOT NULL, prompt TEXT NOT NULL, ref_image_url TEXT NOT NULL, api_key_hash TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL, ended_reason TEXT NOT NULL DEFAULT '', xmax_session_uid TEXT NOT NULL DEFAULT '',
  rate_millis INTEGER NOT NULL, billing_enabled INTEGER NOT NULL, billed_seconds INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL, bound_ms INTEGER NOT NULL DEFAULT 0, ended_ms INTEGER NOT NULL DEFAULT 0,
  UNIQUE (user_id, idempotency_key));
CREATE TABLE uploads (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), file_name TEXT NOT NULL,
  content_type TEXT NOT NULL, size INTEGER NOT NULL, created_ms INTEGER NOT NULL);
)sql",
    // The realtime endpoint records the session id it gave the one connection a temporary key may
    // open, so that a second connection is refused and the bind can be checked against it.
    R"sql(
ALTER TABLE realtime_sessions ADD COLUMN connected_uid TEXT NOT NULL DEFAULT '';
)sql",
};

// Starting data for one account. An amount of zero credits gets no ledger row, and the balance
// query then yields 0 anyway.
struct SeedUser {
  const char* id;
  const char* name;
  const char* email;
  const char* plan;
  std::int64_t credits_millis;
};
// The accounts a fresh database offers on the sign-in page.
constexpr SeedUser kSeedUsers[] = {
    {"user-ada", "Ada Lovelace", "ada@example.test", "member", 500'000},
    {"user-grace", "Grace Hopper", "grace@example.test", "trial", 20'000},
    {"user-alan", "Alan Turing", "alan@example.test", "expired", 0},
};

// The order here is a contract with read_realtime, which reads by position: state is column 6,
// connected_uid column 14. Append new columns at the end and extend the reader with them. The list
// leaves out api_key_hash and ended_ms, so they do not reach a RealtimeSession.
constexpr const char* kRealtimeColumns =
    "id, user_id, idempotency_key, model, prompt, ref_image_url, state, ended_reason, xmax_session_uid, "
    "rate_millis, billing_enabled, billed_seconds, created_ms, bound_ms, connected_uid";

RealtimeSession read_realtime(const Statement& s) {
  RealtimeSession r;
  r.id = s.text(0);
  r.user_id = s.text(1);
  r.idempotency_key = s.text(2);
  r.model = s.text(3);
  r.prompt = s.text(4);
  r.ref_image_url = s.text(5);
  r.state = s.text(6);
  r.ended_reason = s.text(7);
  r.xmax_session_uid = s.text(8);
  r.rate_millis = s.integer(9);
  r.billing_enabled = s.integer(10) != 0;
  r.billed_seconds = s.integer(11);
  r.created = s.integer(12);
  r.bound = s.integer(13);
  r.connected_uid = s.text(14);
  return r;
}

// Expects id, name, email, image and plan as columns 0 to 4, in that order; each query passed to
// it must select exactly so.
User read_user(const Statement& s) { return User{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)}; }

// A live session counts as active whatever its age, while one still in 'created' counts only until
// kUnboundSessionLife has passed. Old 'created' rows are not updated when that happens; they
// simply stop counting. At an age of exactly kUnboundSessionLife the session is over, which
// matches the >= test in bind_realtime.
bool is_active(const RealtimeSession& s, Millis now) {
  return s.state == "live" || (s.state == "created" && now - s.created < kUnboundSessionLife);
}

}  // namespace

// Wall-clock time since the Unix epoch, because the values are stored and must still compare
// correctly after a restart. A steady clock would not allow that.
Millis now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // FULLMUTEX makes single SQLite calls thread-safe. The store's own mutex_ is still needed to
  // keep a sequence of calls together, such as an UPDATE followed by sqlite3_changes.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    // SQLite usually hands back a handle even when opening fails, and it has to be closed. The
    // message is copied first because it lives in that handle; closing null does nothing.
    sqlite3_close(db);
    return std::unexpected("open " + file.string() + ": " + message);
  }
  // From here the Store owns the handle, so each later error return closes the database through
  // its destructor.
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  // WAL keeps every committed transaction through a killed process; NORMAL syncs at checkpoints,
  // which only a power cut could undo.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    // foreign_keys applies only to this connection and is ignored inside a transaction, so it has
    // to be set on each open and before migrate() begins its own.
    if (auto done = exec(db, pragma); !done) return std::unexpected(file.string() + ": " + done.error());
  }
  if (auto migrated = store->migrate(); !migrated) return std::unexpected(file.string() + ": " + migrated.error());
  return store;
}

// Closing succeeds only when no statement is left open. That holds because each Statement lives
// inside a single method call.
Store::~Store() { sqlite3_close(db_); }

// Returns -1 when the version cannot be read, which no migrated database would report, since
// migrate() writes the number of steps.
int Store::schema_version() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "PRAGMA user_version");
  return s.step() == SQLITE_ROW ? static_cast<int>(s.integer(0)) : -1;
}

// Runs the missing schema steps, the seeding and the version update in one transaction, so a
// failure leaves the database at its former version. The stored version is the index of the next
// step: a database at 1 runs only kMigrations[1] and is then set to 2. Steps are therefore
// append-only, because a database that has passed a step never runs it again.
std::expected<void, std::string> Store::migrate() {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(std::string("cannot begin: ") + sqlite3_errmsg(db_));
  Statement version(db_, "PRAGMA user_version");
  if (version.step() != SQLITE_ROW) return std::unexpected(version.error());
  auto from = version.integer(0);
  constexpr auto kLatest = static_cast<std::int64_t>(std::size(kMigrations));
  // An older program must not write to tables whose layout it does not know, so it refuses to open
  // them.
  if (from > kLatest) return std::unexpected("database schema " + std::to_string(from) + " is newer than this program");
  for (auto step = from; step < kLatest; ++step) {
    if (auto done = exec(db_, kMigrations[step]); !done) return std::unexpected("migration failed: " + done.error());
  }
  // Only a brand-new database is seeded; an upgrade from version 1 adds no accounts. All seeds
  // share one timestamp, so users() orders them by id: user-ada, user-alan, user-grace.
  if (from == 0) {
    auto now = now_ms();
    for (const auto& seed : kSeedUsers) {
      Statement u(db_, "INSERT INTO users (id, name, email, image, plan, created_ms) VALUES (?, ?, ?, '', ?, ?)");
      u.bind(1, std::string(seed.id)).bind(2, std::string(seed.name)).bind(3, std::string(seed.email));
      u.bind(4, std::string(seed.plan)).bind(5, now);
      if (u.step() != SQLITE_DONE) return std::unexpected(u.error());
      if (seed.credits_millis != 0) {
        Statement c(db_, "INSERT INTO credit_ledger (user_id, delta_millis, reason, created_ms) VALUES (?, ?, 'welcome', ?)");
        c.bind(1, std::string(seed.id)).bind(2, seed.credits_millis).bind(3, now);
        if (c.step() != SQLITE_DONE) return std::unexpected(c.error());
      }
    }
  }
  if (from != kLatest) {
    auto pragma = "PRAGMA user_version = " + std::to_string(kLatest);
    if (auto done = exec(db_, pragma.c_str()); !done) return std::unexpected(done.error());
  }
  if (!tx.commit()) return std::unexpected(std::string("commit: ") + sqlite3_errmsg(db_));
  return {};
}

// The id breaks ties between accounts created in the same millisecond, which keeps the order
// stable between calls.
std::expected<std::vector<User>, std::string> Store::users() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, name, email, image, plan FROM users ORDER BY created_ms, id");
  std::vector<User> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(read_user(s));
  // The loop also ends on an error, so only SQLITE_DONE proves that the list is complete.
  if (rc != SQLITE_DONE) return std::unexpected(s.error());
  return out;
}

// An unknown id is a success holding nullopt; the error side is kept for database failures.
std::expected<std::optional<User>, std::string> Store::user(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, name, email, image, plan FROM users WHERE id = ?");
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_ROW) return read_user(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  return std::unexpected(s.error());
}

// Inserts the account and its opening credits together, so no account can exist without the
// credits it was promised. An amount of 0 writes no ledger row.
std::expected<User, std::string> Store::create_user(const std::string& name, const std::string& email,
                                                    const std::string& plan, std::int64_t initial_credits_millis) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  Statement taken(db_, "SELECT 1 FROM users WHERE email = ? COLLATE NOCASE");
  taken.bind(1, email);
  int rc = taken.step();
  // A fixed word rather than an SQLite message, so that a caller can tell this refusal from a
  // database failure.
  if (rc == SQLITE_ROW) return std::unexpected("email_taken");
  if (rc != SQLITE_DONE) return std::unexpected(taken.error());
  User user{"user-" + random_token(12), name, email, "", plan};
  auto now = now_ms();
  Statement s(db_, "INSERT INTO users (id, name, email, image, plan, created_ms) VALUES (?, ?, ?, '', ?, ?)");
  s.bind(1, user.id).bind(2, name).bind(3, email).bind(4, plan).bind(5, now);
  if (s.step() != SQLITE_DONE) return std::unexpected(s.error());
  if (initial_credits_millis != 0) {
    Statement c(db_, "INSERT INTO credit_ledger (user_id, delta_millis, reason, created_ms) VALUES (?, ?, 'welcome', ?)");
    c.bind(1, user.id).bind(2, initial_credits_millis).bind(3, now);
    if (c.step() != SQLITE_DONE) return std::unexpected(c.error());
  }
  if (!tx.commit()) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  return user;
}

// The row starts with used = 0 by default. A duplicate code_hash breaks the primary key and an
// unknown user_id the foreign key; both come back as errors.
std::expected<void, std::string> Store::add_code(const CodeGrant& g) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO auth_codes (code_hash, user_id, client_id, redirect_uri, state, code_challenge, expires_ms) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, g.code_hash).bind(2, g.user_id).bind(3, g.client_id).bind(4, g.redirect_uri).bind(5, g.state);
  s.bind(6, g.code_challenge).bind(7, g.expires);
  if (s.step() != SQLITE_DONE) return std::unexpected(s.error());
  return {};
}

// Exchanges a one-time code for a session. The code is marked used before the checks, and each
// outcome decides whether that mark stays: success and refusals commit, while a storage error
// rolls back and leaves the code as it was.
std::expected<Redeemed, RedeemError> Store::redeem_code(const std::string& code_hash, const std::string& client_id,
                                                        const std::string& state, const std::string& code_verifier,
                                                        const std::string& token_hash, Millis session_life,
                                                        Millis now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(RedeemError::storage);
  Statement s(db_,
              "SELECT user_id, client_id, state, code_challenge, expires_ms, used FROM auth_codes WHERE code_hash = ?");
  s.bind(1, code_hash);
  int rc = s.step();
  if (rc == SQLITE_DONE) return std::unexpected(RedeemError::unknown_code);
  if (rc != SQLITE_ROW) return std::unexpected(RedeemError::storage);
  auto user_id = s.text(0);
  auto grant_client = s.text(1);
  auto grant_state = s.text(2);
  auto challenge = s.text(3);
  auto expires = s.integer(4);
  bool used = s.integer(5) != 0;

  // This test comes before the others, so a second use ends the session whatever client, state or
  // verifier came with it. The session is found through the code_hash stored with it below.
  if (used) {
    // A code seen twice may have been stolen: the session it opened ends too.
    Statement end(db_, "UPDATE sessions SET ended_ms = ? WHERE code_hash = ? AND ended_ms IS NULL");
    end.bind(1, now).bind(2, code_hash);
    // The commit has to come before the error return, or the destructor would undo the ending of
    // the session.
    if (end.step() != SQLITE_DONE || !tx.commit()) return std::unexpected(RedeemError::storage);
    return std::unexpected(RedeemError::reused_code);
  }
  // Any attempt uses the code up, so that a verifier cannot be guessed by trying.
  Statement use(db_, "UPDATE auth_codes SET used = 1 WHERE code_hash = ?");
  use.bind(1, code_hash);
  if (use.step() != SQLITE_DONE) return std::unexpected(RedeemError::storage);

  std::optional<RedeemError> refusal;
  // The first failing test decides the refusal that is reported. The expiry moment itself is
  // already too late: with expires at 5000, a call at 4999 passes and one at 5000 does not.
  if (now >= expires) {
    refusal = RedeemError::expired_code;
  } else if (!constant_time_equal(grant_client, client_id)) {
    refusal = RedeemError::client_mismatch;
  } else if (!constant_time_equal(grant_state, state)) {
    refusal = RedeemError::state_mismatch;
  } else if (!valid_code_verifier(code_verifier) || !constant_time_equal(s256_challenge(code_verifier), challenge)) {
    refusal = RedeemError::pkce_mismatch;
  }
  if (refusal) {
    // A refusal is committed as well; rolling back here would make the code usable again.
    if (!tx.commit()) return std::unexpected(RedeemError::storage);
    return std::unexpected(*refusal);
  }

  // The session's life counts from the redemption, not from when the code was issued.
  Session session{"session-" + random_token(16), user_id, now, now + session_life};
  Statement insert(db_,
                   "INSERT INTO sessions (id, user_id, token_hash, code_hash, created_ms, expires_ms) "
                   "VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, session.id).bind(2, user_id).bind(3, token_hash).bind(4, code_hash).bind(5, now).bind(6, session.expires);
  if (insert.step() != SQLITE_DONE) return std::unexpected(RedeemError::storage);
  Statement u(db_, "SELECT id, name, email, image, plan FROM users WHERE id = ?");
  u.bind(1, user_id);
  // If the account cannot be read, the rollback removes the new session and frees the code again.
  if (u.step() != SQLITE_ROW) return std::unexpected(RedeemError::storage);
  Redeemed result{read_user(u), session};
  if (!tx.commit()) return std::unexpected(RedeemError::storage);
  return result;
}

// Finds a session by its current token or by one that rotation has retired. No match gives a
// default TokenLookup; a match that is no longer valid still carries its session and user, with
// the state ended. The parameter ?1 appears twice in the query but is bound once.
std::expected<TokenLookup, std::string> Store::lookup_token(const std::string& token_hash, Millis now) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "SELECT s.id, s.user_id, s.created_ms, s.expires_ms, s.ended_ms, t.current, t.valid_until_ms, "
              "       u.id, u.name, u.email, u.image, u.plan "
              "FROM (SELECT id AS session_id, 1 AS current, 0 AS valid_until_ms FROM sessions WHERE token_hash = ?1 "
              "      UNION ALL "
              "      SELECT session_id, 0, valid_until_ms FROM retired_tokens WHERE token_hash = ?1) t "
              "JOIN sessions s ON s.id = t.session_id JOIN users u ON u.id = s.user_id");
  s.bind(1, token_hash);
  int rc = s.step();
  if (rc == SQLITE_DONE) return TokenLookup{};
  if (rc != SQLITE_ROW) return std::unexpected(s.error());
  TokenLookup found;
  found.session = Session{s.text(0), s.text(1), s.integer(2), s.integer(3)};
  // ended_ms is NULL while the session is open. Read as text, NULL is empty and a time is not,
  // whereas integer() would turn NULL into 0.
  bool ended = !s.text(4).empty();
  found.current = s.integer(5) != 0;
  // The current token has no time limit of its own; its 0 in valid_until_ms is only a filler. A
  // retired one works while valid_until_ms is later than now: with 5000 it passes at 4999 and
  // fails at 5000.
  bool in_grace = found.current || s.integer(6) > now;
  found.user = User{s.text(7), s.text(8), s.text(9), s.text(10), s.text(11)};
  // The session's own end or expiry overrides the grace period, so ending a session stops its
  // retired tokens too.
  found.state = (ended || now >= found.session.expires || !in_grace) ? TokenState::ended : TokenState::valid;
  return found;
}

// The ended_ms IS NULL condition keeps the first ending time when called again. An unknown or
// already ended session changes no row and still succeeds.
std::expected<void, std::string> Store::end_session(const std::string& session_id, Millis now) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "UPDATE sessions SET ended_ms = ? WHERE id = ? AND ended_ms IS NULL");
  s.bind(1, now).bind(2, session_id);
  if (s.step() != SQLITE_DONE) return std::unexpected(s.error());
  return {};
}

// Swaps the token only if old_hash is still the current one. When two callers rotate from the same
// token, the first wins and the second matches no row and gets "stale token", as does a call for
// an ended session. The old hash then moves to retired_tokens, where lookup_token accepts it until
// grace_until.
std::expected<void, std::string> Store::rotate_token(const std::string& session_id, const std::string& old_hash,
                                                     const std::string& new_hash, Millis grace_until) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  Statement update(db_, "UPDATE sessions SET token_hash = ? WHERE id = ? AND token_hash = ? AND ended_ms IS NULL");
  update.bind(1, new_hash).bind(2, session_id).bind(3, old_hash);
  if (update.step() != SQLITE_DONE) return std::unexpected(update.error());
  // sqlite3_changes reports the latest completed write on the connection, so it must be read
  // before the INSERT below.
  if (sqlite3_changes(db_) != 1) return std::unexpected("stale token");
  Statement retire(db_, "INSERT INTO retired_tokens (token_hash, session_id, valid_until_ms) VALUES (?, ?, ?)");
  retire.bind(1, old_hash).bind(2, session_id).bind(3, grace_until);
  if (retire.step() != SQLITE_DONE) return std::unexpected(retire.error());
  if (!tx.commit()) return std::unexpected(std::string(sqlite3_errmsg(db_)));
  return {};
}

// The caller must hold mutex_. The balance is not stored anywhere but summed from the ledger, so
// each change of credits is a new row. COALESCE gives 0 for a user without rows, where SUM alone
// would give NULL. Inside a transaction the sum includes rows that the transaction has just
// written.
std::expected<std::int64_t, std::string> Store::balance_locked(const std::string& user_id) {
  Statement s(db_, "SELECT COALESCE(SUM(delta_millis), 0) FROM credit_ledger WHERE user_id = ?");
  s.bind(1, user_id);
  if (s.step() != SQLITE_ROW) return std::unexpected(s.error());
  return s.integer(0);
}

std::expected<std::int64_t, std::string> Store::balance_millis(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  return balance_locked(user_id);
}

// Appends one ledger row; a negative delta takes credits away, and the resulting balance is not
// checked. The foreign key makes an unknown user an error.
std::expected<void, std::string> Store::add_credits(const std::string& user_id, std::int64_t delta_millis,
                                                    const std::string& reason) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO credit_ledger (user_id, delta_millis, reason, created_ms) VALUES (?, ?, ?, ?)");
  s.bind(1, user_id).bind(2, delta_millis).bind(3, reason).bind(4, now_ms());
  if (s.step() != SQLITE_DONE) return std::unexpected(s.error());
  return {};
}

// The caller must hold mutex_. The outer error means that the database failed, and an empty
// optional that no row matches. Called after an UPDATE in the same transaction, it sees the new
// values, which is how the methods below return the changed row.
std::expected<std::optional<RealtimeSession>, std::string> Store::realtime_locked(const std::string& column,
                                                                                  const std::string& value) {
  // `column` is one of two fixed names chosen by this file, never outside input.
  std::string sql = std::string("SELECT ") + kRealtimeColumns + " FROM realtime_sessions WHERE " + column + " = ?";
  Statement s(db_, sql.c_str());
  s.bind(1, value);
  int rc = s.step();
  if (rc == SQLITE_ROW) return read_realtime(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  return std::unexpected(s.error());
}

std::expected<std::optional<RealtimeSession>, std::string> Store::realtime(const std::string& id) {
  std::lock_guard lock(mutex_);
  return realtime_locked("id", id);
}

std::expected<std::optional<RealtimeSession>, std::string> Store::realtime_by_api_key(const std::string& api_key_hash) {
  std::lock_guard lock(mutex_);
  return realtime_locked("api_key_hash", api_key_hash);
}

// Lets a key open one connection: the first claim stores connected_uid, and a later one finds it
// filled. An empty connected_uid means unclaimed, so the caller has to pass a non-empty one.
std::expected<RealtimeSession, ClaimRefusal> Store::claim_realtime_key(const std::string& api_key_hash,
                                                                      const std::string& connected_uid, Millis now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(ClaimRefusal::storage);
  auto found = realtime_locked("api_key_hash", api_key_hash);
  if (!found) return std::unexpected(ClaimRefusal::storage);
  if (!*found) return std::unexpected(ClaimRefusal::unknown_key);
  // Tested before the session's activity, so a used key whose session has ended reports key_used
  // rather than session_over.
  if (!(*found)->connected_uid.empty()) return std::unexpected(ClaimRefusal::key_used);
  if (!is_active(**found, now)) return std::unexpected(ClaimRefusal::session_over);
  Statement update(db_, "UPDATE realtime_sessions SET connected_uid = ? WHERE id = ? AND connected_uid = ''");
  update.bind(1, connected_uid).bind(2, (*found)->id);
  if (update.step() != SQLITE_DONE) return std::unexpected(ClaimRefusal::storage);
  auto claimed = realtime_locked("id", (*found)->id);
  if (!claimed || !*claimed || !tx.commit()) return std::unexpected(ClaimRefusal::storage);
  return **claimed;
}

// Creates a session unless the same request was made before, the user already has an active one,
// or the credits are too low. The tests and the insert share one transaction, so two simultaneous
// requests cannot both pass.
std::expected<CreateOutcome, CreateRefusal> Store::create_realtime(const std::string& user_id,
                                                                   const NewRealtimeSession& n, Millis now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(CreateRefusal::storage);
  {
    std::string sql = std::string("SELECT ") + kRealtimeColumns +
                      " FROM realtime_sessions WHERE user_id = ? AND idempotency_key = ?";
    Statement same(db_, sql.c_str());
    same.bind(1, user_id).bind(2, n.idempotency_key);
    int rc = same.step();
    // A repeated idempotency key returns the existing row, whatever its state, and ignores the
    // other fields of the request. It must come before the active-session test, or a retry would
    // be refused because of the session its first attempt made.
    if (rc == SQLITE_ROW) return CreateOutcome{read_realtime(same), true};
    if (rc != SQLITE_DONE) return std::unexpected(CreateRefusal::storage);
  }
  {
    std::string sql = std::string("SELECT ") + kRealtimeColumns +
                      " FROM realtime_sessions WHERE user_id = ? AND state IN ('created', 'live')";
    Statement open_sessions(db_, sql.c_str());
    open_sessions.bind(1, user_id);
    int rc;
    while ((rc = open_sessions.step()) == SQLITE_ROW) {
      // The query also returns 'created' rows past their life; is_active skips them, so an
      // abandoned session does not block the user.
      if (is_active(read_realtime(open_sessions), now)) return std::unexpected(CreateRefusal::active_session_exists);
    }
    if (rc != SQLITE_DONE) return std::unexpected(CreateRefusal::storage);
  }
  if (n.billing_enabled) {
    // With a rate of 100, a balance of 99 is refused and 100 is enough. The test for a positive
    // balance matters when the rate is 0, where the first comparison alone would let an empty
    // balance through.
    auto balance = balance_locked(user_id);
    if (!balance) return std::unexpected(CreateRefusal::storage);
    // At least one second must be payable.
    if (*balance < n.rate_millis || *balance <= 0) return std::unexpected(CreateRefusal::insufficient_credits);
  }
  Statement insert(db_,
                   "INSERT INTO realtime_sessions (id, user_id, idempotency_key, model, prompt, ref_image_url, "
                   "api_key_hash, state, rate_millis, billing_enabled, created_ms) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, 'created', ?, ?, ?)");
  // The rate and the billing flag are stored with the session, and bill_live_time reads them from
  // there, so a later price change does not affect a running session.
  insert.bind(1, n.id).bind(2, user_id).bind(3, n.idempotency_key).bind(4, n.model).bind(5, n.prompt);
  insert.bind(6, n.ref_image_url).bind(7, n.api_key_hash).bind(8, n.rate_millis);
  insert.bind(9, static_cast<std::int64_t>(n.billing_enabled ? 1 : 0)).bind(10, now);
  if (insert.step() != SQLITE_DONE) return std::unexpected(CreateRefusal::storage);
  // Read back rather than built from the input, so the result includes the defaults the table
  // filled in.
  auto made = realtime_locked("id", n.id);
  if (!made || !*made || !tx.commit()) return std::unexpected(CreateRefusal::storage);
  return CreateOutcome{**made, false};
}

// Moves a session from 'created' to 'live' and records when and to which xmax_uid it was bound.
std::expected<RealtimeSession, SessionChangeError> Store::bind_realtime(const std::string& id,
                                                                        const std::string& user_id,
                                                                        const std::string& xmax_uid, Millis now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(SessionChangeError::storage);
  auto found = realtime_locked("id", id);
  if (!found) return std::unexpected(SessionChangeError::storage);
  // Another user's session gets the same answer as a missing one, so the reply does not reveal
  // that the id exists.
  if (!*found || (*found)->user_id != user_id) return std::unexpected(SessionChangeError::not_found);
  auto& s = **found;
  // This comes before the age test, so repeating a bind still works on a session that has been
  // live for longer than kUnboundSessionLife. Nothing was written, so leaving without a commit
  // loses nothing. A live session with a different uid falls through to the next test and is
  // refused as ended.
  if (s.state == "live" && s.xmax_session_uid == xmax_uid) return s;  // the same bind again
  if (s.state != "created") return std::unexpected(SessionChangeError::ended);
  // Past its life an unbound session no longer blocks a new one, so it may not come alive either.
  if (now - s.created >= kUnboundSessionLife) return std::unexpected(SessionChangeError::ended);
  Statement update(db_, "UPDATE realtime_sessions SET state = 'live', xmax_session_uid = ?, bound_ms = ? WHERE id = ?");
  update.bind(1, xmax_uid).bind(2, now).bind(3, id);
  if (update.step() != SQLITE_DONE) return std::unexpected(SessionChangeError::storage);
  auto bound = realtime_locked("id", id);
  if (!bound || !*bound || !tx.commit()) return std::unexpected(SessionChangeError::storage);
  return **bound;
}

// Stops a 'created' or 'live' session at its owner's request. A session that is already over comes
// back unchanged, so its first reason and ending time are kept.
std::expected<RealtimeSession, SessionChangeError> Store::stop_realtime(const std::string& id,
                                                                        const std::string& user_id, Millis now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(SessionChangeError::storage);
  auto found = realtime_locked("id", id);
  if (!found) return std::unexpected(SessionChangeError::storage);
  if (!*found || (*found)->user_id != user_id) return std::unexpected(SessionChangeError::not_found);
  if ((*found)->state == "stopped" || (*found)->state == "ended") return **found;  // stopping twice is harmless
  Statement update(db_, "UPDATE realtime_sessions SET state = 'stopped', ended_reason = 'stopped', ended_ms = ? WHERE id = ?");
  update.bind(1, now).bind(2, id);
  if (update.step() != SQLITE_DONE) return std::unexpected(SessionChangeError::storage);
  auto stopped = realtime_locked("id", id);
  if (!stopped || !*stopped || !tx.commit()) return std::unexpected(SessionChangeError::storage);
  return **stopped;
}

// Returns true only when this call ended the session; false means that it was already over or does
// not exist. The state condition sits inside one UPDATE, which is atomic by itself and needs no
// Transaction.
std::expected<bool, SessionChangeError> Store::end_realtime_disconnected(const std::string& id, Millis now) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE realtime_sessions SET state = 'ended', ended_reason = 'disconnected', ended_ms = ? "
                   "WHERE id = ? AND state IN ('created', 'live')");
  update.bind(1, now).bind(2, id);
  if (update.step() != SQLITE_DONE) return std::unexpected(SessionChangeError::storage);
  return sqlite3_changes(db_) > 0;
}

// Charges for live time. total_live_seconds is the running total, not an increment, so a repeated
// or late report charges nothing twice: after 10 billed seconds, a total of 15 charges 5, and 10
// or 8 charge none.
std::expected<BillResult, SessionChangeError> Store::bill_live_time(const std::string& id,
                                                                    std::int64_t total_live_seconds, Millis now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.began()) return std::unexpected(SessionChangeError::storage);
  auto found = realtime_locked("id", id);
  if (!found) return std::unexpected(SessionChangeError::storage);
  if (!*found) return std::unexpected(SessionChangeError::not_found);
  auto s = **found;
  if (s.state != "live") return std::unexpected(SessionChangeError::ended);
  auto balance = balance_locked(s.user_id);
  if (!balance) return std::unexpected(SessionChangeError::storage);
  BillResult result;
  result.balance_millis = *balance;
  auto new_seconds = std::max<std::int64_t>(0, total_live_seconds - s.billed_seconds);
  std::int64_t charge = 0;
  if (new_seconds > 0 && s.billing_enabled && s.rate_millis > 0) {
    // Whole seconds that the balance pays for; a second it cannot pay in full takes what is left.
    std::int64_t payable = std::min(new_seconds, std::max<std::int64_t>(*balance, 0) / s.rate_millis);
    charge = payable < new_seconds ? std::max<std::int64_t>(*balance, 0) : payable * s.rate_millis;
  }
  result.charged_millis = charge;
  result.balance_millis = *balance - charge;
  // The next second must be payable too, or the session ends now.
  result.ended = s.billing_enabled && s.rate_millis > 0 && result.balance_millis < s.rate_millis;
  // Nothing has changed, so no write is needed. An ending without new seconds must still go on to
  // be stored.
  if (new_seconds == 0 && !result.ended) return result;
  if (charge > 0) {
    Statement ledger(db_,
                     "INSERT INTO credit_ledger (user_id, delta_millis, reason, realtime_session_id, created_ms) "
                     "VALUES (?, ?, 'realtime', ?, ?)");
    ledger.bind(1, s.user_id).bind(2, -charge).bind(3, id).bind(4, now);
    if (ledger.step() != SQLITE_DONE) return std::unexpected(SessionChangeError::storage);
  }
  Statement billed(db_, "UPDATE realtime_sessions SET billed_seconds = ? WHERE id = ?");
  // The seconds advance to the full total even when the balance paid for only part of them or
  // billing is off. The max keeps a late, smaller total from moving the count back, which would
  // charge the same seconds again.
  billed.bind(1, std::max(total_live_seconds, s.billed_seconds)).bind(2, id);
  if (billed.step() != SQLITE_DONE) return std::unexpected(SessionChangeError::storage);
  if (result.ended) {
    Statement end(db_,
                  "UPDATE realtime_sessions SET state = 'ended', ended_reason = 'insufficient_credits', ended_ms = ? "
                  "WHERE id = ?");
    end.bind(1, now).bind(2, id);
    if (end.step() != SQLITE_DONE) return std::unexpected(SessionChangeError::storage);
  }
  // The ledger row, the billed seconds and the ending take effect together. If the charge were
  // stored without the seconds, the next report would charge them again.
  if (!tx.commit()) return std::unexpected(SessionChangeError::storage);
  return result;
}

// Stores only the description of an upload; the table has no column for its contents. A duplicate
// id or an unknown user is an error.
std::expected<void, std::string> Store::add_upload(const Upload& u, Millis now) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO uploads (id, user_id, file_name, content_type, size, created_ms) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, u.id).bind(2, u.user_id).bind(3, u.file_name).bind(4, u.content_type).bind(5, u.size).bind(6, now);
  if (s.step() != SQLITE_DONE) return std::unexpected(s.error());
  return {};
}

// Looks up by id alone and returns user_id with the row, so comparing the owner is left to the
// caller.
std::expected<std::optional<Upload>, std::string> Store::upload(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, user_id, file_name, content_type, size FROM uploads WHERE id = ?");
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_ROW) return Upload{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)};
  if (rc == SQLITE_DONE) return std::nullopt;
  return std::unexpected(s.error());
}

}  // namespace mirelvanta::local_service::store
