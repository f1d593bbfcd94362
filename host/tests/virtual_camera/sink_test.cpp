/*
 * Checks the frame sink, which takes RGBA pictures, hands them through a queue to a writer thread
 * and has them published as NV12 frames. Most tests publish into a real service and read the ring
 * file back; others pass their own function to look at the frames or to fail. A gate around the
 * publisher stops the writer at a known point, so that the queue's content is certain before the
 * next push. Shutting the sink down joins the writer, and results are mostly read after that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/thread_name.hpp"
#include "support.hpp"
#include "virtual_camera/service.hpp"
#include "virtual_camera/sink.hpp"

namespace mirelvanta {
namespace {

using namespace testing_support;

// A sink in front of a real service streaming into a real ring file; the gate holds the writer
// inside each publish until the test opens it.
class SinkFixture : public ::testing::Test {
 protected:
  // The service has to be streaming before a sink publishes, or it would refuse every frame. The
  // lock taken here is released when the function returns, before a writer needs it.
  void SetUp() override {
    script->set_status({VirtualCameraState::Installed, std::nullopt});
    service = std::make_shared<SharedVirtualCameraService>(std::make_unique<ScriptedDevice>(script),
                                                           RingWriter(ring_file(dir)));
    auto locked = service->lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE((*locked)->start_output(kCameraFormat));
  }

  // Captures its own copy of the shared pointer, so the service lives as long as the writer may
  // call it. The lock is taken anew for each frame, which lets a test stop, restart or poison the
  // service between two pictures.
  FramePublisher service_publisher() {
    return [service = service](RingFrame frame) -> std::expected<void, VirtualCameraError> {
      auto locked = service->lock();
      if (!locked) return std::unexpected(VirtualCameraError::backend(kServicePoisoned));
      return (*locked)->publish_frame(std::move(frame));
    };
  }

  FrameSink make_sink(FramePublisher publish) {
    // The vector passed along is the NV12 buffer the writer converts its pictures into.
    auto sink = FrameSink::create(kCameraFormat, std::move(publish),
                                  std::make_shared<std::vector<std::uint8_t>>(kNv12Bytes));
    EXPECT_TRUE(sink) << sink.error();
    return std::move(*sink);
  }

  TempDir dir;
  LogCapture logs;
  std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
  std::shared_ptr<SharedVirtualCameraService> service;
  PublishGate gate;  // declared before every sink, so it outlives their writer threads
};

// Three pictures meet a writer that is stuck: one is being published, one waits, and the third
// finds the queue full. The push reports success all the same, because a dropped picture is not
// the sender's mistake.
TEST_F(SinkFixture, TwoPushesWhileTheWriterIsBusyBothSucceedAndTheSecondIsDropped) {
  FrameSink sink = make_sink(gate.wrap(service_publisher()));
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));  // white: taken by the writer
  // Waiting here guarantees that white has left the queue. Otherwise red could be the picture that
  // gets dropped.
  ASSERT_TRUE(gate.wait_arrived(1));                      // ... which is now busy publishing it
  EXPECT_TRUE(sink.push(solid_picture(255, 0, 0)));       // red: queued
  EXPECT_TRUE(sink.push(solid_picture(0, 255, 0)));       // green: queue full, dropped
  gate.open();
  sink.shutdown();

  // Three pushes, but only white and red ever reached the publisher.
  EXPECT_EQ(gate.arrived(), 2);
  const auto results = gate.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0] && results[1]);
  const auto frame = read_ring(ring_file(dir));
  ASSERT_TRUE(frame);
  // NV12 begins with the luma plane, so for a picture of one colour the first byte tells which
  // picture was written last.
  EXPECT_EQ(frame->bytes.front(), kRedLuma) << "the queued picture is kept, the newest one dropped";
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

// The length is checked before the queue is touched. If a bad picture took the single free place,
// the red one pushed afterwards would be dropped and the ring would still show white.
TEST_F(SinkFixture, WrongLengthFailsAndLeavesTheQueueAlone) {
  FrameSink sink = make_sink(gate.wrap(service_publisher()));
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));
  ASSERT_TRUE(gate.wait_arrived(1));
  const struct {
    std::size_t bytes;
    const char* message;
  } table[] = {
      {kRgbaBytes - 1, "expected 3686400 RGBA bytes, got 3686399"},
      {kRgbaBytes + 4, "expected 3686400 RGBA bytes, got 3686404"},
      {0, "expected 3686400 RGBA bytes, got 0"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(sink.push(ByteBuffer(std::vector<std::uint8_t>(row.bytes))).error(),
              VirtualCameraError::invalid_frame(row.message));
  }
  // The queue is still empty: the next good picture is taken, not dropped.
  EXPECT_TRUE(sink.push(solid_picture(255, 0, 0)));
  gate.open();
  sink.shutdown();
  // The white and the red picture only; the three of wrong length never reached the writer.
  EXPECT_EQ(gate.arrived(), 2);
  EXPECT_EQ(read_ring(ring_file(dir))->bytes.front(), kRedLuma);
}

TEST_F(SinkFixture, PicturesStillQueuedAtShutdownArePublishedBeforeItReturns) {
  FrameSink sink = make_sink(gate.wrap(service_publisher()));
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));
  ASSERT_TRUE(gate.wait_arrived(1));
  ASSERT_TRUE(sink.push(solid_picture(255, 0, 0)));

  // Runs on another thread, because this one still has to open the gate the shutdown is waiting
  // for.
  auto stopped = std::async(std::launch::async, [&] { sink.shutdown(); });
  // The join waits for the writer, which is still held by the gate.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);

  ASSERT_EQ(gate.results().size(), 2u);
  EXPECT_EQ(read_ring(ring_file(dir))->bytes.front(), kRedLuma);
  // A sink that was shut down says so itself, with a different message from the one given when the
  // writer has ended on its own.
  EXPECT_EQ(sink.push(solid_picture(0, 0, 0)).error(), VirtualCameraError::invalid_state("frame sink is stopped"));
}

// The publisher runs on the writer thread, so it can report that thread's name from inside.
TEST_F(SinkFixture, WriterThreadIsNamed) {
  std::promise<std::string> name;
  FrameSink sink = make_sink([&](RingFrame) -> std::expected<void, VirtualCameraError> {
    // A promise can be fulfilled only once, so the test pushes a single picture.
    name.set_value(current_thread_name());
    return {};
  });
  ASSERT_TRUE(sink.push(solid_picture(0, 0, 0)));
  auto seen = name.get_future();
  ASSERT_EQ(seen.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(seen.get(), platform_thread_name("vcam-frame-writer"));
#ifdef __linux__
  // The full name has 17 characters, so the last two are cut off.
  EXPECT_EQ(platform_thread_name("vcam-frame-writer"), "vcam-frame-writ");  // the kernel keeps 15 bytes
#endif
}

TEST_F(SinkFixture, FramesReuseOneBufferAndCarryIncreasingTimestampsFromTheWritersStart) {
  // Keeps the bare address of the buffer. Holding the shared pointer would count as a receiver
  // keeping the frame, and the writer would then have to use another buffer.
  struct Seen {
    const void* buffer;
    std::uint64_t timestamp_ns;
    VideoFormat format;
  };
  // Taken before the sink exists, so the span measured from here is at least as long as the
  // writer's own clock has run. That makes it an upper limit for every timestamp.
  const auto created = std::chrono::steady_clock::now();
  std::vector<Seen> seen;
  std::mutex seen_mutex;
  auto publish = service_publisher();
  FrameSink sink = make_sink(gate.wrap([&](RingFrame frame) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back({frame.bytes.get(), frame.timestamp_ns, frame.format});
    }
    return publish(std::move(frame));
  }));
  gate.open();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sink.push(solid_picture(static_cast<std::uint8_t>(i * 60), 0, 0)));
    // Each picture must have reached the publisher before the next is pushed, or one could be
    // dropped and the count of four would fail.
    ASSERT_TRUE(gate.wait_arrived(i + 1));
  }
  sink.shutdown();
  const auto upper_bound_ns = static_cast<std::uint64_t>(
      std::chrono::nanoseconds(std::chrono::steady_clock::now() - created).count());

  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].format, kCameraFormat);
    EXPECT_EQ(seen[i].buffer, seen[0].buffer) << "one NV12 buffer for every frame";
    EXPECT_LE(seen[i].timestamp_ns, upper_bound_ns);
    if (i > 0) {
      EXPECT_GT(seen[i].timestamp_ns, seen[i - 1].timestamp_ns);
    }
  }
  for (const auto& result : gate.results()) EXPECT_TRUE(result);
}

// The counterpart of the reuse test: here the receiver holds on to the first frame. The writer
// must take a different buffer for the second, so the kept white picture stays white while black
// is converted.
TEST_F(SinkFixture, AFrameBufferKeptByItsReceiverIsNeverOverwritten) {
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> kept;
  std::mutex kept_mutex;
  FrameSink sink = make_sink(gate.wrap([&](RingFrame frame) -> std::expected<void, VirtualCameraError> {
    std::lock_guard lock(kept_mutex);
    kept.push_back(frame.bytes);
    return {};
  }));
  gate.open();
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));
  ASSERT_TRUE(gate.wait_arrived(1));
  ASSERT_TRUE(sink.push(solid_picture(0, 0, 0)));
  ASSERT_TRUE(gate.wait_arrived(2));
  sink.shutdown();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].get(), kept[1].get());
  EXPECT_EQ(kept[0]->front(), kWhiteLuma);
  EXPECT_EQ(kept[1]->front(), kBlackLuma);
}

TEST_F(SinkFixture, ThePictureItselfTravelsToTheWriterAndBackToItsPool) {
  // Declared before the sink, so it is still there when the writer returns the last picture.
  BufferPool pool;
  FrameSink sink = make_sink(gate.wrap(service_publisher()));
  ByteBuffer first = solid_picture(255, 255, 255, &pool);
  // Noted before the picture is moved into the sink, to recognise its storage later.
  const std::uint8_t* address = first.data();
  ASSERT_TRUE(sink.push(std::move(first)));
  ASSERT_TRUE(gate.wait_arrived(1));
  // Converted, then released before the publish: back in its pool.
  ASSERT_EQ(pool.idle(), 1u);

  ByteBuffer second = solid_picture(255, 0, 0, &pool);
  EXPECT_EQ(second.data(), address) << "the pool hands the same storage out again";
  ASSERT_TRUE(sink.push(std::move(second)));
  // Waiting in the queue: a copy would have sent the storage straight back to the pool.
  EXPECT_EQ(pool.idle(), 0u);

  gate.open();
  sink.shutdown();
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(read_ring(ring_file(dir))->bytes.front(), kRedLuma);
}

TEST_F(SinkFixture, PublishFailuresAreLoggedAndTheWriterGoesOn) {
  FrameSink sink = make_sink(gate.wrap(service_publisher()));
  gate.open();
  {
    // The block releases the lock before the push, since the publisher takes the same lock on the
    // writer thread.
    auto locked = service->lock();
    (*locked)->stop_output();  // Installed: pictures cannot be published
  }
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));
  // Waits for the publish to finish, not merely to begin. If the output were started again too
  // early, the first picture could succeed and no warning would appear.
  ASSERT_TRUE(gate.wait_published(1));
  {
    auto locked = service->lock();
    ASSERT_TRUE((*locked)->start_output(kCameraFormat));
  }
  ASSERT_TRUE(sink.push(solid_picture(255, 0, 0)));
  ASSERT_TRUE(gate.wait_published(2));
  sink.shutdown();

  // Holds records of every level, so the loop below picks out the warnings before it compares
  // their target.
  const auto warnings = logs.records();
  ASSERT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{R"(virtual camera frame push failed: InvalidState("cannot push frame while Installed"))"});
  for (const auto& record : warnings)
    if (record.level == log::Level::Warn) {
      EXPECT_EQ(record.target, "mirelvanta_app_lib::virtual_camera::sink");
    }
  EXPECT_EQ(read_ring(ring_file(dir))->bytes.front(), kRedLuma);
}

TEST_F(SinkFixture, APoisonedServiceLockIsLoggedPerFrame) {
  FrameSink sink = make_sink(gate.wrap(service_publisher()));
  gate.open();
  poison(*service);
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));
  ASSERT_TRUE(gate.wait_arrived(1));
  // The join makes sure the writer has logged its failure before the log is counted.
  sink.shutdown();
  EXPECT_EQ(logs.count(log::Level::Warn, R"(virtual camera frame push failed: Backend("virtual camera state poisoned"))"),
            1);
}

// An exception that left a thread's function would end the whole process. The writer logs it
// instead and stops, and both pushing and shutting down still work in an orderly way.
TEST_F(SinkFixture, AFailedWriterIsSwallowedAtJoinAndLaterPushesAreRefused) {
  FrameSink sink = make_sink([](RingFrame) -> std::expected<void, VirtualCameraError> {
    throw std::runtime_error("publisher exploded");
  });
  ASSERT_TRUE(sink.push(solid_picture(255, 255, 255)));
  // Once the writer is gone its end of the queue is closed.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  std::expected<void, VirtualCameraError> pushed;
  // Pushes may go on succeeding until the writer has actually gone, so they are repeated until one
  // is refused or the deadline passes.
  do {
    pushed = sink.push(solid_picture(0, 0, 0));
    if (pushed) std::this_thread::yield();
  } while (pushed && std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), VirtualCameraError::invalid_state("frame writer stopped"));
  sink.shutdown();  // returns normally
  EXPECT_EQ(logs.count(log::Level::Error, "frame writer failed: publisher exploded"), 1);
}

TEST_F(SinkFixture, AThreadThatCannotStartIsReportedAndNothingRuns) {
  bool published = false;
  // Never runs the function it is given and answers with an error, as a system out of threads
  // would.
  const ThreadLauncher refuse = [](std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected("Resource temporarily unavailable");
  };
  auto sink = FrameSink::create(
      kCameraFormat,
      [&](RingFrame) -> std::expected<void, VirtualCameraError> {
        published = true;
        return {};
      },
      std::make_shared<std::vector<std::uint8_t>>(kNv12Bytes), refuse);
  ASSERT_FALSE(sink);
  // The launcher's text comes back unchanged as the error of the creation, and no sink exists.
  EXPECT_EQ(sink.error(), "Resource temporarily unavailable");
  EXPECT_FALSE(published);
}

}  // namespace
}  // namespace mirelvanta
