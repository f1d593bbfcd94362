// The host's whole frame path: a 1280 x 720 RGBA picture posted to the frame endpoint, queued in the
// sink, converted to NV12 by the "vcam-frame-writer" thread and published into a real ring file.
// Compare BM_RgbaToNv12 (the conversion alone) and BM_Memcpy1382400 (the ring copy) in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "common/byte_buffer.hpp"
#include "logging/host_logger.hpp"
#include "virtual_camera/output.hpp"
#include "virtual_camera/protocol.hpp"

// Counts allocations of a frame's size or more, so that the benchmark can show how many the frame
// path makes per frame. GCC cannot tell that these replacements pair malloc and free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_large_allocations{0};
constexpr std::size_t kLargeAllocation = 1 << 20;
}  // namespace

void* operator new(std::size_t size) {
  if (size >= kLargeAllocation) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t kRgbaBytes = std::size_t{1280} * 720 * 4;

class InstalledDevice final : public mirelvanta::DeviceController {
 public:
  std::expected<mirelvanta::VirtualCameraStatus, mirelvanta::VirtualCameraError> install() override {
    return status();
  }
  std::expected<mirelvanta::VirtualCameraStatus, mirelvanta::VirtualCameraError> uninstall() override {
    return mirelvanta::VirtualCameraStatus{mirelvanta::VirtualCameraState::NotInstalled, std::nullopt};
  }
  mirelvanta::VirtualCameraStatus status() override {
    return {mirelvanta::VirtualCameraState::Installed, std::nullopt};
  }
};

// Frames that came back from the service's publish.
struct PublishCounter {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t published = 0;
  bool failed = false;

  void wait_for(std::uint64_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return published >= count || failed; });
  }
};

void BM_FramePathPushToPublish(benchmark::State& state) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("mirelvanta-bench-path-" + std::to_string(std::random_device{}()));
  mirelvanta::log::set_stdout_output(false);  // keep the report readable
  PublishCounter counter;
  mirelvanta::FrameWriterSetup setup;
  setup.decorate_publisher = [&counter](mirelvanta::FramePublisher inner) -> mirelvanta::FramePublisher {
    return [&counter, inner = std::move(inner)](mirelvanta::RingFrame frame) {
      auto result = inner(std::move(frame));
      {
        std::lock_guard lock(counter.mutex);
        ++counter.published;
        counter.failed = counter.failed || !result;
      }
      counter.changed.notify_all();
      return result;
    };
  };
  {
    auto output = mirelvanta::VirtualCameraOutput::create(std::make_unique<InstalledDevice>(),
                                                          directory / "vcam-ring.bin", std::move(setup));
    if (auto started = output.start_stream(1280, 720, 30); !started) {
      state.SkipWithError(started.error().message.c_str());
      return;
    }

    // Pooled request bodies, as the shell reads them; filled once with noise.
    mirelvanta::BufferPool pool(2);
    {
      std::mt19937 rng(5);
      auto a = pool.acquire(kRgbaBytes), b = pool.acquire(kRgbaBytes);
      for (auto* buffer : {&a, &b})
        for (auto& byte : buffer->span()) byte = static_cast<std::uint8_t>(rng());
    }

    std::uint64_t frames = 0;
    const std::uint64_t allocations_before = g_large_allocations.load();
    for (auto _ : state) {
      const auto response =
          mirelvanta::handle_frame_request(output.sink(), "POST", "vcam://localhost/frame", pool.acquire(kRgbaBytes));
      if (response.status != 204) {
        state.SkipWithError("frame endpoint refused the picture");
        break;
      }
      counter.wait_for(++frames);
    }
    const std::uint64_t large_allocations = g_large_allocations.load() - allocations_before;
    if (counter.failed) state.SkipWithError("publish failed");
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["large_allocs_per_frame"] =
        frames ? static_cast<double>(large_allocations) / static_cast<double>(frames) : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * kRgbaBytes));
    (void)output.stop_stream();
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  mirelvanta::log::set_stdout_output(true);
}
BENCHMARK(BM_FramePathPushToPublish)->UseRealTime();

}  // namespace
