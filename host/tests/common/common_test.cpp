/*
 * Exercises the shared helpers from two sides: what a caller gets back, and what state is left
 * once a guard, buffer or channel end is gone. The mutex and pool tests lean on scope, since
 * leaving a block releases a lock or returns a buffer before the next check runs. Where a second
 * holder or a waiting receiver is needed, std::async with the async policy supplies a real thread,
 * and get() joins its result to the test.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/byte_buffer.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/single_slot_channel.hpp"
#include "common/thread_name.hpp"

namespace mirelvanta {
namespace {

TEST(PoisonableMutex, AHolderThatThrowsPoisonsIt) {
  PoisonableMutex<int> mutex(1);
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    **guard = 2;  // half-way through a change
    // Unwinding destroys the guard before the handler is entered, so the checks below meet a
    // released but poisoned mutex and cannot block.
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.poisoned());
  EXPECT_EQ(mutex.lock().error(), LockFailure::Poisoned);
  EXPECT_EQ(mutex.try_lock().error(), LockFailure::Poisoned);
  EXPECT_EQ(mutex.lock().error(), LockFailure::Poisoned) << "poison is never cleared";
}

TEST(PoisonableMutex, FailuresThatDoNotUnwindThroughTheGuardLeaveItHealthy) {
  PoisonableMutex<int> mutex(0);
  {
    // This guard outlives the inner try block. When it is destroyed no exception is in flight, so
    // the mutex must stay healthy.
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
    **guard = 5;
  }
  // A lock taken and released while another exception is already unwinding is not a failure of its own.
  struct LocksDuringUnwind {
    PoisonableMutex<int>& mutex;
    ~LocksDuringUnwind() { EXPECT_TRUE(mutex.lock()); }
  };
  try {
    // The probe must exist before the throw so that its destructor locks during unwinding. A guard
    // that only asked whether an exception is in flight would poison the mutex here.
    LocksDuringUnwind probe{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
  auto guard = mutex.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 5);
}

TEST(PoisonableMutex, TryLockDoesNotWaitForAnotherHolder) {
  PoisonableMutex<std::string> mutex("value");
  auto held = mutex.lock();
  ASSERT_TRUE(held);
  auto attempt = std::async(std::launch::async, [&] { return mutex.try_lock().error(); });
  EXPECT_EQ(attempt.get(), LockFailure::WouldBlock);
  held->unlock();
  // The temporary result dies inside the lambda, so a lock it obtained is released on the thread
  // that took it.
  auto again = std::async(std::launch::async, [&] { return mutex.try_lock().has_value(); });
  EXPECT_TRUE(again.get());
}

TEST(PoisonableMutex, AMovedGuardStillHoldsTheLock) {
  PoisonableMutex<int> mutex(0);
  auto first = mutex.lock();
  ASSERT_TRUE(first);
  // The expected object still contains the moved-from guard, which must not unlock when it is
  // destroyed.
  auto moved = std::move(*first);
  EXPECT_EQ(std::async(std::launch::async, [&] { return mutex.try_lock().error(); }).get(), LockFailure::WouldBlock);
  moved.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] { return mutex.try_lock().has_value(); }).get());
}

TEST(BufferPool, ReturnedBuffersAreReusedWithoutANewAllocation) {
  BufferPool pool(2);
  // Kept only for comparing addresses; it is not read through after the buffer has gone back.
  const std::uint8_t* address = nullptr;
  {
    ByteBuffer buffer = pool.acquire(4096);
    ASSERT_EQ(buffer.size(), 4096u);
    address = buffer.data();
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(pool.idle(), 1u);
  ByteBuffer again = pool.acquire(4000);  // smaller: same storage, shorter view
  EXPECT_EQ(again.data(), address);
  EXPECT_EQ(again.size(), 4000u);
  ByteBuffer moved = std::move(again);
  EXPECT_EQ(moved.data(), address);
  EXPECT_EQ(pool.idle(), 0u) << "moving a buffer does not return it";
}

TEST(BufferPool, KeepsAtMostItsLimitAndBuffersMayOutliveIt) {
  // Declared outside the block so that its buffer is destroyed after the pool.
  std::vector<ByteBuffer> outlivers;
  {
    BufferPool pool(2);
    std::vector<ByteBuffer> taken;
    // All four are held at once, so none can reuse another's storage. Clearing them offers four
    // buffers to a pool with limit 2, and two stay idle.
    for (int i = 0; i < 4; ++i) taken.push_back(pool.acquire(64));
    outlivers.push_back(pool.acquire(64));
    taken.clear();
    EXPECT_EQ(pool.idle(), 2u);
  }
  outlivers.clear();  // returns to a pool nobody can reach any more: simply freed
  ByteBuffer plain(std::vector<std::uint8_t>(16, 7));
  EXPECT_EQ(plain.size(), 16u);
}

TEST(SingleSlotChannel, HoldsOneValueAndReportsFullAndClosed) {
  SingleSlotChannel<std::string> channel;
  std::string first = "first", second = "second";
  EXPECT_EQ(channel.offer(first), OfferResult::Accepted);
  EXPECT_EQ(channel.offer(second), OfferResult::Full);
  EXPECT_EQ(second, "second") << "a refused value stays with the caller";
  channel.close_sending();
  EXPECT_EQ(channel.receive(), "first") << "what was queued before closing is still delivered";
  // The slot is empty and sending is closed, so receive reports the end instead of waiting.
  EXPECT_EQ(channel.receive(), std::nullopt);
  channel.close_receiving();
  EXPECT_EQ(channel.offer(second), OfferResult::Closed);
}

TEST(SingleSlotChannel, ReceiveWaitsForAValue) {
  SingleSlotChannel<int> channel;
  // The receiver may start before or after the offer; both orders must give 42.
  auto received = std::async(std::launch::async, [&] { return channel.receive(); });
  int value = 42;
  EXPECT_EQ(channel.offer(value), OfferResult::Accepted);
  EXPECT_EQ(received.get(), 42);
}

TEST(ThreadName, IsWhatTheSystemReports) {
  const struct {
    const char* name;
    // Linux keeps 15 characters plus a terminator, so the 18 characters of the first name lose
    // their last three.
    const char* linux_name;
  } table[] = {
      {"virtual-camera-com", "virtual-camera-"},
      {"vcam-frame-writer", "vcam-frame-writ"},
      {"short", "short"},
  };
  for (const auto& row : table) {
    std::string seen;
    // A short-lived thread takes the name, leaving the test runner's own unchanged. The join makes
    // reading the captured string free of a race.
    std::thread([&] {
      set_current_thread_name(row.name);
      seen = current_thread_name();
    }).join();
    EXPECT_EQ(seen, platform_thread_name(row.name));
#ifdef __linux__
    EXPECT_EQ(seen, row.linux_name);
#endif
  }
}

}  // namespace
}  // namespace mirelvanta
