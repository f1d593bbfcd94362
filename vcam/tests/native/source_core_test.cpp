/*
 * Checks what a source queues and returns on start, stop and shutdown, and how it carries its
 * stream along. Each test acts through the source, then reads the source and stream queues
 * separately, so order is proven within a queue but not between the two. Whether the stream runs
 * is often probed with a sample request, which answers kWrongState while it is stopped.
 */
#include <gtest/gtest.h>

#include "rig.hpp"

namespace mirelvanta::vcam::testing {
namespace {

class SourceCoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  Rig rig{dir.path / "vcam-ring.bin"};

  // Reduces events to their types, so one comparison checks kind, order and count.
  static std::vector<std::uint32_t> types(const std::vector<fake::Event>& events) {
    std::vector<std::uint32_t> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
};

// The stream is announced as new once; a second start, even without a stop between, announces it
// as updated.
TEST_F(SourceCoreTest, FirstStartAnnouncesANewStreamThenUpdatesIt) {
  ASSERT_TRUE(rig.start().ok());
  auto source = rig.source_events();
  auto stream = rig.stream_events();
  ASSERT_EQ(types(source), (std::vector<std::uint32_t>{media_event::kNewStream, media_event::kSourceStarted}));
  ASSERT_EQ(types(stream), (std::vector<std::uint32_t>{media_event::kStreamStarted}));
  EXPECT_EQ(source[0].unknown, rig.stream_object);
  ASSERT_TRUE(source[1].time.has_value());
  // Both started events must carry the same start time, not two separate clock readings.
  EXPECT_EQ(source[1].time, stream[0].time);

  ASSERT_TRUE(rig.start().ok());  // a restart while running
  auto again = rig.source_events();
  ASSERT_EQ(types(again), (std::vector<std::uint32_t>{media_event::kUpdatedStream, media_event::kSourceStarted}));
  EXPECT_GT(*again[1].time, *source[1].time);
  std::uint32_t state = 0;
  ASSERT_TRUE(rig.stream->get_stream_state(state).ok());
  EXPECT_EQ(state, stream_state::kRunning);
}

TEST_F(SourceCoreTest, RefusedStartQueuesNothingAndChangesNothing) {
  // The status of the callback is returned unchanged, and it has to be consulted before any event
  // is queued.
  const Status refused = rig.source->start([] { return Status{hresult::kInvalidMediaType}; });
  EXPECT_EQ(refused.code, hresult::kInvalidMediaType);
  EXPECT_TRUE(rig.source_events().empty());
  EXPECT_TRUE(rig.stream_events().empty());
  EXPECT_EQ(rig.stream->request_sample(nullptr).code, hresult::kWrongState);
  // Still not announced: the next good Start is the first.
  ASSERT_TRUE(rig.start().ok());
  EXPECT_EQ(rig.source_events().front().type, media_event::kNewStream);
}

// A start from paused must queue its started event before it delivers the held requests, or the
// client would get a sample from a stream not yet reported as started.
TEST_F(SourceCoreTest, StartDeliversTheRequestsQueuedWhilePausedAfterStreamStarted) {
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  auto a = rig.token("A");
  ASSERT_TRUE(rig.stream->request_sample(a.get()).ok());
  // Drops the started event of the first start, leaving the queue empty for the comparison below.
  rig.stream_events();
  ASSERT_TRUE(rig.start().ok());
  auto stream = rig.stream_events();
  ASSERT_EQ(types(stream), (std::vector<std::uint32_t>{media_event::kStreamStarted, media_event::kMediaSample}));
  EXPECT_EQ(stream[1].sample->token, a);
}

TEST_F(SourceCoreTest, StopQueuesBothStoppedEventsEveryTime) {
  ASSERT_TRUE(rig.start().ok());
  rig.source_events();
  rig.stream_events();
  ASSERT_TRUE(rig.source->stop().ok());
  // Stopping a stopped source succeeds and queues its events again, so each stop call gets its
  // answer.
  ASSERT_TRUE(rig.source->stop().ok());
  EXPECT_EQ(types(rig.source_events()),
            (std::vector<std::uint32_t>{media_event::kSourceStopped, media_event::kSourceStopped}));
  EXPECT_EQ(types(rig.stream_events()),
            (std::vector<std::uint32_t>{media_event::kStreamStopped, media_event::kStreamStopped}));
  EXPECT_EQ(rig.stream->request_sample(nullptr).code, hresult::kWrongState);
}

TEST_F(SourceCoreTest, ShutdownIsFinalAndIdempotent) {
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(rig.source->shutdown().ok());
  EXPECT_TRUE(rig.source->queue()->is_shut_down());
  EXPECT_TRUE(rig.stream->queue()->is_shut_down());
  // A second shutdown is still kOk, while the other calls answer kShutdown.
  EXPECT_EQ(rig.source->shutdown().code, hresult::kOk);
  EXPECT_EQ(rig.start().code, hresult::kShutdown);
  EXPECT_EQ(rig.source->stop().code, hresult::kShutdown);
  EXPECT_EQ(rig.source->guarded([] { return Status{hresult::kOk}; }).code, hresult::kShutdown);
  EXPECT_EQ(rig.source->get_event([](auto&) { return Status{hresult::kOk}; }).code, hresult::kShutdown);
  // Two levels are checked: the lock itself is healthy, so a guard is returned, but the stream
  // slot it protects is now empty.
  auto guard = rig.source->stream_lock().lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*guard)->has_value());
}

TEST_F(SourceCoreTest, ShutdownReportsTheQueueFailureButStillReleasesTheStream) {
  // The fake fails the operation of this name with the given code. Shutdown must carry on past the
  // error and report it at the end, otherwise the stream would stay usable.
  rig.media.world->fail("shutdown_queue", hresult::kUnsupportedService);
  EXPECT_EQ(rig.source->shutdown().code, hresult::kUnsupportedService);
  EXPECT_EQ(rig.stream->request_sample(nullptr).code, hresult::kShutdown);
  auto guard = rig.source->stream_lock().lock();
  EXPECT_FALSE((*guard)->has_value());
}

TEST_F(SourceCoreTest, StartFailingHalfwayKeepsQueuedEventsButNotTheState) {
  // Announcing the stream comes before the timed started event, so kNewStream is already queued
  // when the failure hits and is not taken back. The stream must still count as stopped.
  rig.media.world->fail("queue_time_event", hresult::kOutOfMemory);
  EXPECT_EQ(rig.start().code, hresult::kOutOfMemory);
  EXPECT_EQ(types(rig.source_events()), (std::vector<std::uint32_t>{media_event::kNewStream}));
  EXPECT_EQ(rig.stream->request_sample(nullptr).code, hresult::kWrongState);
}

}  // namespace
}  // namespace mirelvanta::vcam::testing
