/*
 * Checks the two kinds of threads in the task runtime: a set number of workers for spawned tasks,
 * and a blocking pool that grows up to a limit and lets idle threads go. The tests look at it from
 * outside, with latches to prove that tasks overlap, atomic counters to measure them and promises
 * to report back. Waits for results are bounded by test::kGuard, so that a stuck task shows up as
 * a failure. Shutdown comes last: it runs what is queued, after which both spawn calls return
 * false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "common/thread_name.hpp"
#include "support/host_test_support.hpp"
#include "tasks/task_runtime.hpp"

namespace mirelvanta::tasks {
namespace {

using test::LogCapture;

TEST(TaskRuntime, WorkersRunTasksSideBySideUnderTheirName) {
  constexpr int kWorkers = 3;
  TaskRuntime runtime{RuntimeOptions{.workers = kWorkers}};
  std::latch all_running{kWorkers};
  std::vector<std::promise<std::string>> names(kWorkers);
  for (auto& name : names) {
    ASSERT_TRUE(runtime.spawn([&all_running, &name] {
      all_running.arrive_and_wait();  // returns only when every task runs at the same time
      name.set_value(current_thread_name());
    }));
  }
  for (auto& name : names) {
    auto future = name.get_future();
    // If fewer than three tasks ran at once the latch would stay shut and no promise would be set;
    // the time limit turns that into a failure.
    ASSERT_EQ(future.wait_for(test::kGuard), std::future_status::ready);
    // The expected name goes through platform_thread_name too, since Linux keeps at most 15
    // characters of a thread's name.
    EXPECT_EQ(future.get(), platform_thread_name(kWorkerThreadName));
  }
}

TEST(TaskRuntime, TheBlockingPoolGrowsPastTheWorkersAndIsNamed) {
  constexpr int kBlocking = 5;
  // With a single worker, five tasks can meet at the latch only if the pool starts threads of its
  // own, up to its full limit.
  TaskRuntime runtime{RuntimeOptions{.workers = 1, .max_blocking_threads = kBlocking}};
  std::latch all_running{kBlocking};
  std::vector<std::promise<std::string>> names(kBlocking);
  for (auto& name : names) {
    ASSERT_TRUE(runtime.spawn_blocking([&all_running, &name] {
      all_running.arrive_and_wait();
      name.set_value(current_thread_name());
    }));
  }
  for (auto& name : names) {
    auto future = name.get_future();
    ASSERT_EQ(future.wait_for(test::kGuard), std::future_status::ready);
    EXPECT_EQ(future.get(), platform_thread_name(kBlockingThreadName));
  }
}

TEST(TaskRuntime, BlockingTasksBeyondThePoolSizeWaitTheirTurn) {
  TaskRuntime runtime{RuntimeOptions{.workers = 1, .max_blocking_threads = 2}};
  std::atomic<int> running{0}, most{0}, done{0};
  std::promise<void> finished;
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn_blocking([&] {
      const int now = ++running;
      // Raises most to now unless a higher count is already there. A failed exchange reloads seen,
      // so the loop ends once another task has recorded as much: with now at 1 and most already at
      // 2 nothing is written.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      --running;
      // Exactly one task brings the count to eight, so the promise is set once; a second set_value
      // would throw.
      if (++done == kTasks) finished.set_value();
    });
  }
  ASSERT_EQ(finished.get_future().wait_for(test::kGuard), std::future_status::ready);
  EXPECT_LE(most.load(), 2);
}

TEST(TaskRuntime, IdleBlockingThreadsRetireAndThePoolStillServes) {
  // One millisecond of keep-alive lets the pool's thread expire between rounds, so a round may
  // find it idle, leaving or gone, and its task must run all the same.
  TaskRuntime runtime{RuntimeOptions{.workers = 1, .max_blocking_threads = 2, .blocking_keep_alive = std::chrono::milliseconds(1)}};
  for (int round = 0; round < 20; ++round) {
    std::promise<void> ran;
    ASSERT_TRUE(runtime.spawn_blocking([&ran] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(test::kGuard), std::future_status::ready);
  }
}

TEST(TaskRuntime, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  // Declared before the runtime, so the capture is destroyed after it.
  LogCapture log;
  TaskRuntime runtime{RuntimeOptions{.workers = 1}};
  runtime.spawn([] { throw std::runtime_error("broken"); });
  // The only worker has to survive the exception to run this second task. Its promise also tells
  // the test that the first task is over and its log line can be read.
  std::promise<void> after;
  runtime.spawn([&after] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(test::kGuard), std::future_status::ready);
  EXPECT_EQ(log.lines_for("mirelvanta_app_lib::tasks"), std::vector<std::string>{"ERROR Task failed: broken"});
}

TEST(TaskRuntime, ShutdownFinishesQueuedTasksThenRefusesNewOnes) {
  std::atomic<int> ran{0};
  TaskRuntime runtime{RuntimeOptions{.workers = 1}};
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Occupies the only worker, so the ten tasks that follow wait in the queue until the gate opens.
  runtime.spawn([gate] { gate.wait(); });
  for (int i = 0; i < 10; ++i) runtime.spawn([&ran] { ++ran; });
  runtime.spawn_blocking([&ran] { ++ran; });
  // Shutdown waits for the queued tasks, so the thread that calls it cannot be relied on to open
  // the gate; another one does.
  std::thread releaser([&release] { release.set_value(); });
  runtime.shutdown();
  releaser.join();
  // Ten queued tasks and one blocking task make 11; the task at the gate does not count itself.
  EXPECT_EQ(ran.load(), 11);
  EXPECT_FALSE(runtime.spawn([&ran] { ++ran; }));
  EXPECT_FALSE(runtime.spawn_blocking([&ran] { ++ran; }));
  runtime.shutdown();  // idempotent
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace mirelvanta::tasks
