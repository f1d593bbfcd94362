// Frame posts racing stream starts and stops from several threads. With the lock order reversed
// anywhere (service before sink), a stop joining the writer while the writer waits for the service
// lock would hang here; the guard turns a hang into a failure instead of a stuck test run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support.hpp"
#include "virtual_camera/output.hpp"
#include "virtual_camera/protocol.hpp"

namespace mirelvanta {
namespace {

using namespace testing_support;

constexpr auto kRaceGuard = std::chrono::minutes(3);

TEST(VirtualCameraStress, PostsRacingStartAndStopNeitherDeadlockNorPublishOutsideAStream) {
  LogCapture logs;
  OutputRig rig;
  rig.gate.open();
  BufferPool pool(8);

  constexpr int kPosters = 3, kTogglers = 2, kCyclesEach = 25;
  std::atomic<int> posted{0}, accepted{0}, refused{0}, unexpected_status{0};
  std::atomic<int> started{0}, start_refusals{0}, unexpected_start{0}, unexpected_stop{0};
  std::atomic<int> togglers_left{kTogglers};

  auto race = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
      threads.emplace_back([&] {
        // Posting goes on for as long as streams start and stop.
        while (togglers_left.load() > 0) {
          ++posted;
          // Pooled bodies, as the shell posts them; their contents do not matter here.
          const int status = rig.post_picture(pool.acquire(kRgbaBytes)).status;
          if (status == 204) {
            ++accepted;
          } else if (status == 409) {
            ++refused;
          } else {
            ++unexpected_status;
          }
        }
      });
    }
    for (int t = 0; t < kTogglers; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCyclesEach; ++i) {
          const std::size_t published_before = rig.gate.published();
          const auto start = rig.output.start_stream(1280, 720, 30);
          if (start) {
            ++started;
            // Keep the session open until a frame has gone through it (or the other thread stopped
            // it), so that posts and publishes race the stop as well as the start.
            const auto until = std::chrono::steady_clock::now() + kGuard;
            while (rig.gate.published() == published_before && std::chrono::steady_clock::now() < until) {
              const auto now = rig.output.status();
              if (!now || now->state != VirtualCameraState::Streaming) break;
              std::this_thread::yield();
            }
          } else if (start.error() == VirtualCameraError::invalid_state("virtual camera stream is already running") ||
                     start.error() == VirtualCameraError::invalid_state("cannot start from Streaming")) {
            ++start_refusals;
          } else {
            ++unexpected_start;
          }
          // Anything but Streaming or Installed would mean a start or stop went wrong.
          const auto status = rig.output.status();
          if (!status || (status->state != VirtualCameraState::Streaming &&
                          status->state != VirtualCameraState::Installed)) {
            ++unexpected_stop;
          }
          const auto stop = rig.output.stop_stream();
          if (!stop || stop->state != VirtualCameraState::Installed) {
            ++unexpected_stop;
          }
        }
        --togglers_left;
      });
    }
    for (auto& thread : threads) thread.join();
  });
  if (race.wait_for(kRaceGuard) != std::future_status::ready) {
    std::fprintf(stderr, "virtual camera stress: no progress within the guard time; lock order deadlock?\n");
    std::abort();  // the stuck threads cannot be joined
  }

  RecordProperty("posts", posted.load());
  RecordProperty("accepted_posts", accepted.load());
  RecordProperty("refused_posts", refused.load());
  RecordProperty("sessions_started", started.load());
  RecordProperty("frames_published", static_cast<int>(rig.gate.results().size()));
  EXPECT_EQ(unexpected_status.load(), 0);
  EXPECT_EQ(unexpected_start.load(), 0);
  EXPECT_EQ(unexpected_stop.load(), 0);
  EXPECT_EQ(accepted + refused, posted.load());
  EXPECT_GT(started.load(), 0);
  // Every frame the writer handled was published: none reached the service outside a stream.
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty()) << logs.messages(log::Level::Warn).front();
  for (const auto& result : rig.gate.results()) EXPECT_TRUE(result);

  // A stream runs exactly when a sink exists, whatever the interleaving was.
  {
    auto sink = rig.output.sink().lock();
    ASSERT_TRUE(sink);
    EXPECT_EQ((*sink)->has_value(), rig.stored().state == VirtualCameraState::Streaming);
  }

  // The last stop leaves a consistent, reusable output.
  ASSERT_TRUE(rig.output.stop_stream());
  EXPECT_EQ(rig.stored(), (VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt}));
  EXPECT_FALSE(read_ring(ring_file(rig.dir)));
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  const int before = rig.gate.arrived();
  EXPECT_EQ(rig.post_picture(solid_picture(255, 0, 0, &pool)).status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(before + 1));
}

}  // namespace
}  // namespace mirelvanta
