// The store on a real SQLite file: billing arithmetic, idempotent creation, migrations.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "store/store.hpp"

namespace mirelvanta::local_service::store {
namespace {

namespace fs = std::filesystem;

// Each test runs against a new database in a directory of its own, so no test sees the rows of
// another. The random suffix also keeps apart test programs that run at the same time.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mirelvanta-store-" + random_token(8));
    fs::create_directories(dir_);
    // A fatal failure here makes gtest skip the test body, so no test goes on to dereference a
    // null store_.
    auto opened = Store::open(dir_ / "db.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The store goes first, so its database is no longer open when the directory is deleted.
    // TearDown also runs after a failed SetUp, and reset() on a null pointer does nothing.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A user with `credits_millis` and a live session at `rate_millis` per second.
  std::string live_session(std::int64_t credits_millis, std::int64_t rate_millis, bool billed = true) {
    // The random address keeps a second call in one test from failing as email_taken. The checks
    // are EXPECT because gtest's ASSERT macros return without a value and so only fit void
    // functions.
    auto user = store_->create_user("Test", random_token(6) + "@example.test", "member", credits_millis);
    EXPECT_TRUE(user);
    user_ = user->id;
    NewRealtimeSession n{"rt-" + random_token(6), "key", "m", "p", "https://x/y.png", random_token(), rate_millis, billed};
    auto made = store_->create_realtime(user_, n, now_ms());
    EXPECT_TRUE(made);
    // Binding is what makes the session live. Until then bill_live_time refuses it, as
    // OnlyLiveSessionsAreBilled checks.
    EXPECT_TRUE(store_->bind_realtime(n.id, user_, "xmax-1", now_ms()));
    return n.id;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  // Filled by live_session; tests that create their own user leave it empty.
  std::string user_;
};

TEST_F(StoreTest, BillingChargesEachLiveSecondOnceAtTheRate) {
  auto id = live_session(5000, 1000);
  struct Step {
    std::int64_t total_seconds, charged, balance;
    bool ended;
  };
  // Reports carry the running total of seconds, not an increment, so a charge is the growth since
  // the highest total times the rate: going from 3 to 4 costs 1 x 1000. At total 5 the balance
  // reaches 0, which cannot pay another second, so that same call ends the session.
  const Step steps[] = {
      {3, 3000, 2000, false},  // three seconds at one credit
      {3, 0, 2000, false},     // the same report again costs nothing
      {2, 0, 2000, false},     // an older total neither
      {4, 1000, 1000, false},  // one more second; the next is still payable
      {5, 1000, 0, true},      // the last payable second ends the session
  };
  for (const auto& step : steps) {
    auto billed = store_->bill_live_time(id, step.total_seconds, now_ms());
    ASSERT_TRUE(billed) << step.total_seconds;
    EXPECT_EQ(billed->charged_millis, step.charged) << step.total_seconds;
    EXPECT_EQ(billed->balance_millis, step.balance) << step.total_seconds;
    EXPECT_EQ(billed->ended, step.ended) << step.total_seconds;
  }
  EXPECT_EQ(*store_->balance_millis(user_), 0);
  auto session = store_->realtime(id);
  EXPECT_EQ((*session)->state, "ended");
  EXPECT_EQ((*session)->ended_reason, "insufficient_credits");
  EXPECT_EQ((*session)->billed_seconds, 5);
  // Once ended, a larger total is an error, not a charge of zero.
  EXPECT_EQ(store_->bill_live_time(id, 6, now_ms()).error(), SessionChangeError::ended);
}

TEST_F(StoreTest, ASecondTheBalanceCannotPayTakesWhatIsLeftAndEndsTheSession) {
  auto id = live_session(1200, 500);  // half a credit a second, 1.2 credits
  // Three seconds at 500 cost 1500, but only 1200 is there. Two seconds are paid in full, the
  // remaining 200 go towards the third, and the balance stops at 0 instead of going negative.
  auto billed = store_->bill_live_time(id, 3, now_ms());
  ASSERT_TRUE(billed);
  EXPECT_EQ(billed->charged_millis, 1200);
  EXPECT_EQ(billed->balance_millis, 0);
  EXPECT_TRUE(billed->ended);
  EXPECT_EQ(*store_->balance_millis(user_), 0);
}

TEST_F(StoreTest, AFreeModelIsNeverCharged) {
  auto id = live_session(0, 0, false);
  // A zero balance ends a billed session, so this checks that an unbilled one stays live even
  // after 600 seconds.
  auto billed = store_->bill_live_time(id, 600, now_ms());
  ASSERT_TRUE(billed);
  EXPECT_EQ(billed->charged_millis, 0);
  EXPECT_FALSE(billed->ended);
  EXPECT_EQ((*store_->realtime(id))->state, "live");
}

TEST_F(StoreTest, OnlyLiveSessionsAreBilled) {
  auto user = store_->create_user("T", "t@example.test", "member", 5000);
  NewRealtimeSession n{"rt-unbound", "k", "m", "p", "https://x/y.png", "h", 1000, true};
  ASSERT_TRUE(store_->create_realtime(user->id, n, now_ms()));
  // A session that was never bound gives the same error as a finished one; only an unknown id is
  // not_found. Neither attempt touches the balance.
  EXPECT_EQ(store_->bill_live_time("rt-unbound", 3, now_ms()).error(), SessionChangeError::ended);
  EXPECT_EQ(store_->bill_live_time("rt-none", 3, now_ms()).error(), SessionChangeError::not_found);
  EXPECT_EQ(*store_->balance_millis(user->id), 5000);
}

TEST_F(StoreTest, CreationIsIdempotentPerUserAndKeyAndOneSessionAtATime) {
  auto user = store_->create_user("T", "t@example.test", "member", 5000);
  auto now = now_ms();
  NewRealtimeSession a{"rt-a", "key-1", "m", "p", "https://x/y.png", "ha", 1000, true};
  // Same user and key, but a new id and key hash, as a repeated request would bring. The reply
  // must carry the stored session rt-a, not rt-other.
  NewRealtimeSession again = a;
  again.id = "rt-other";
  again.api_key_hash = "hb";
  NewRealtimeSession b{"rt-b", "key-2", "m", "p", "https://x/y.png", "hc", 1000, true};
  auto first = store_->create_realtime(user->id, a, now);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->replayed);
  auto replay = store_->create_realtime(user->id, again, now);
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->session.id, "rt-a");
  EXPECT_EQ(store_->create_realtime(user->id, b, now).error(), CreateRefusal::active_session_exists);
  // An unbound session stops blocking after its life, and can then no longer be bound.
  EXPECT_TRUE(store_->create_realtime(user->id, b, now + kUnboundSessionLife));
  // The limit is inclusive: at exactly now + kUnboundSessionLife rt-a is already over, while rt-b,
  // created at that moment, can still be bound.
  EXPECT_EQ(store_->bind_realtime("rt-a", user->id, "x", now + kUnboundSessionLife).error(), SessionChangeError::ended);
  EXPECT_TRUE(store_->bind_realtime("rt-b", user->id, "x", now + kUnboundSessionLife));
}

TEST_F(StoreTest, ABalanceBelowOneSecondIsRefused) {
  auto user = store_->create_user("T", "t@example.test", "member", 999);
  NewRealtimeSession n{"rt-a", "k", "m", "p", "https://x/y.png", "h", 1000, true};
  // One second costs 1000, so 999 is one short. The refusal leaves nothing behind that blocks the
  // same id and key below.
  EXPECT_EQ(store_->create_realtime(user->id, n, now_ms()).error(), CreateRefusal::insufficient_credits);
  n.billing_enabled = false;
  n.rate_millis = 0;
  EXPECT_TRUE(store_->create_realtime(user->id, n, now_ms()));
}

TEST_F(StoreTest, ReopeningKeepsTheDataAndANewerSchemaIsRefused) {
  auto user = store_->create_user("T", "t@example.test", "member", 1234);
  EXPECT_EQ(store_->schema_version(), 2);
  store_.reset();
  auto reopened = Store::open(dir_ / "db.sqlite3");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(*(*reopened)->balance_millis(user->id), 1234);
  // Seven users here would mean that reopening had added the demo users a second time.
  EXPECT_EQ((*reopened)->users()->size(), 4u);  // three demo users and this one
  // Closes the store before the file is changed through a plain SQLite connection.
  reopened->reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "db.sqlite3").c_str(), &db), SQLITE_OK);
  // user_version is an integer that SQLite keeps in the database file for the application's use.
  // 99 lies above the version 2 checked earlier, so open must refuse the file.
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto newer = Store::open(dir_ / "db.sqlite3");
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
}

TEST_F(StoreTest, AnEmailHasOneAccount) {
  // This test creates no account before, so the address clashes with one that a new store already
  // holds.
  EXPECT_EQ(store_->create_user("Other Ada", "ADA@example.test", "trial", 0).error(), "email_taken");
}

}  // namespace
}  // namespace mirelvanta::local_service::store
