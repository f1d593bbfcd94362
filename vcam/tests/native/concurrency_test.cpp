/*
 * Runs the stream and source cores from several threads at once, over the substitute media and a
 * real ring file. The first test mixes requests with state changes, collects the events on a
 * reader thread and checks them once the threads are joined. The second shows that a waiting event
 * reader leaves the lifecycle lock free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "rig.hpp"

namespace mirelvanta::vcam::testing {
namespace {

// Many frame server threads at once: requests, state changes, restarts and a final shutdown. Every
// sample carries a distinct token; none may be delivered twice and none after Shutdown.
TEST(StreamConcurrency, ConcurrentCallersNeverDuplicateOrOutliveShutdown) {
  TempDir dir;
  Rig rig{dir.path / "ring.bin"};
  RingWriter writer{dir.path / "ring.bin"};
  ASSERT_TRUE(writer.start(kCameraFormat).has_value());
  ASSERT_TRUE(writer.publish(RingFrame{patterned_frame(4), 1, kCameraFormat}).has_value());
  ASSERT_TRUE(rig.start().ok());

  constexpr int kRequesters = 4;
  constexpr int kRequestsEach = 60;
  std::vector<std::vector<std::shared_ptr<fake::Object>>> tokens(kRequesters);
  // Gives 240 distinct names, "0:0" to "3:59", so a repeated name means a repeated delivery.
  for (int t = 0; t < kRequesters; ++t)
    for (int i = 0; i < kRequestsEach; ++i)
      tokens[t].push_back(std::make_shared<fake::Object>(std::to_string(t) + ":" + std::to_string(i)));

  std::atomic<int> accepted{0};
  std::atomic<bool> stop_toggling{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRequesters; ++t) {
    threads.emplace_back([&, t] {
      for (auto& token : tokens[t])
        if (rig.stream->request_sample(token.get()).ok()) ++accepted;
    });
  }
  // Only this thread changes the state, and refusals are expected: the stop at i = 11 makes the
  // pause at i = 12 fail, and i = 13 runs again.
  threads.emplace_back([&] {
    for (int i = 0; !stop_toggling; ++i) {
      (void)rig.stream->set_stream_state(i % 2 ? stream_state::kRunning : stream_state::kPaused);
      if (i % 7 == 0) (void)rig.start();
      if (i % 11 == 0) (void)rig.source->stop();
    }
  });
  std::vector<fake::Event> seen;
  std::thread reader([&] {
    fake::Event event;
    while (rig.stream->get_event([&](auto& queue) { return queue->wait(event); }).ok()) seen.push_back(event);
  });
  for (int t = 0; t < kRequesters; ++t) threads[t].join();
  stop_toggling = true;
  threads.back().join();
  (void)rig.stream->set_stream_state(stream_state::kRunning);  // drain whatever is still paused
  // Must come before the join, because only a shut down queue ends the reader's loop.
  ASSERT_TRUE(rig.source->shutdown().ok());
  reader.join();

  std::set<std::string> delivered;
  for (const auto& e : seen) {
    if (e.type != media_event::kMediaSample) continue;
    ASSERT_NE(e.sample->token, nullptr);
    EXPECT_TRUE(delivered.insert(e.sample->token->name).second) << e.sample->token->name;
    EXPECT_TRUE(holds(*e.sample, *patterned_frame(4)));
  }
  // Not an equality: stop() flushes requests already accepted while paused, and shutdown hides
  // events still unread.
  EXPECT_LE(delivered.size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(rig.media.world->token_refs_alive, 0);
  EXPECT_EQ(rig.stream->request_sample(nullptr).code, hresult::kShutdown);
}

// A reader blocked in GetEvent must not hold up RequestSample: the request's own sample wakes it.
TEST(StreamConcurrency, BlockedEventReaderDoesNotStallRequests) {
  TempDir dir;
  Rig rig{dir.path / "ring.bin"};
  ASSERT_TRUE(rig.start().ok());
  // Start queued a kStreamStarted event, which would otherwise end the reader's wait before any
  // request.
  rig.stream_events();
  fake::Event event;
  std::atomic<bool> waiting{false};
  std::thread reader([&] {
    (void)rig.stream->get_event([&](auto& queue) {
      // Set after get_event has released the lifecycle lock. If the request gets in before the
      // wait begins, the wait finds its event already queued.
      waiting = true;
      return queue->wait(event);
    });
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  reader.join();
  EXPECT_EQ(event.type, media_event::kMediaSample);
}

}  // namespace
}  // namespace mirelvanta::vcam::testing
