/*
 * Times the RGBA to NV12 conversion and the frame ring on 1280 x 720 pictures, next to plain
 * memory copies of the same sizes as a yardstick. The cases are registered during static
 * initialisation, the conversion kernels by a lambda that asks which ones this processor supports,
 * and the main function at the end runs them all. Each case prepares its buffers, ring and reader
 * before its loop, so that only the conversion, copy, publish or read is timed. The ring cases
 * depend on order: the writer starts first, and a frame is published before anything is read.
 */
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "virtual_camera/convert.hpp"
#include "virtual_camera/convert_kernels.hpp"

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;
// 1280 x 720 x 4 = 3686400 bytes, the larger of the two memcpy sizes below.
constexpr std::size_t kRgbaBytes = std::size_t{kWidth} * kHeight * 4;
// 921600 luma bytes plus 460800 chroma bytes = 1382400, the smaller memcpy size.
constexpr std::size_t kNv12Bytes = std::size_t{kWidth} * kHeight * 3 / 2;

// The generator is seeded with a constant, so all conversion cases work on identical pixels in
// every run.
std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_RgbaToNv12(benchmark::State& state) {
  const auto rgba = random_bytes(kRgbaBytes);
  std::vector<std::uint8_t> out(kNv12Bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirelvanta::rgba_to_nv12(rgba, kWidth, kHeight, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RgbaToNv12);

void BM_RgbaToNv12Reference(benchmark::State& state) {
  const auto rgba = random_bytes(kRgbaBytes);
  std::vector<std::uint8_t> out(kNv12Bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirelvanta::rgba_to_nv12_reference(rgba, kWidth, kHeight, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RgbaToNv12Reference);

// Each kernel built in that this processor runs, whichever the dispatch picks (BM_RgbaToNv12 is the
// picked one): the AVX-512 kernel with 8-bit and with 16-bit multiply-adds, AVX2, the plain loop.
void BM_RgbaToNv12Kernel(benchmark::State& state, mirelvanta::convert_kernels::RowPairKernel kernel) {
  const auto rgba = random_bytes(kRgbaBytes);
  std::vector<std::uint8_t> out(kNv12Bytes);
  for (auto _ : state) {
    // This calls the given kernel directly, without the dispatch that rgba_to_nv12 goes through.
    mirelvanta::convert_kernels::convert_rows(kernel, rgba.data(), kWidth, kHeight, out.data());
    benchmark::ClobberMemory();
  }
}
// The set of kernels is known only at run time, so the BENCHMARK macro cannot list them.
// Initialising this constant runs the lambda before main does; its value has no other use.
[[maybe_unused]] const bool kernels_registered = [] {
  for (const auto& choice : mirelvanta::convert_kernels::kernels()) {
    if (choice.supported) {
      benchmark::RegisterBenchmark((std::string("BM_RgbaToNv12Kernel/") + choice.name).c_str(), BM_RgbaToNv12Kernel,
                                   choice.kernel);
    }
  }
  return true;
}();

// libyuv's "ABGR" is R, G, B, A in memory: the same input; its colour maths differ (speed anchor only).
void BM_LibyuvAbgrToNv12(benchmark::State& state) {
  const auto rgba = random_bytes(kRgbaBytes);
  std::vector<std::uint8_t> out(kNv12Bytes);
  for (auto _ : state) {
    // The interleaved chroma plane starts after 1280 x 720 = 921600 luma bytes. Its stride is also
    // 1280, because a chroma row holds 640 pairs of two bytes.
    libyuv::ABGRToNV12(rgba.data(), kWidth * 4, out.data(), kWidth, out.data() + kWidth * kHeight, kWidth, kWidth,
                       kHeight);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvAbgrToNv12);

void memcpy_bench(benchmark::State& state, std::size_t count) {
  const auto source = random_bytes(count);
  std::vector<std::uint8_t> destination(count);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), count);
    benchmark::ClobberMemory();
  }
}
void BM_Memcpy1382400(benchmark::State& state) { memcpy_bench(state, kNv12Bytes); }
void BM_Memcpy3686400(benchmark::State& state) { memcpy_bench(state, kRgbaBytes); }
BENCHMARK(BM_Memcpy1382400);
BENCHMARK(BM_Memcpy3686400);

// A ring file of its own in the temporary directory, removed afterwards.
class BenchRing {
 public:
  // The random suffix keeps the rings of separate cases and of simultaneous runs apart. The
  // constructor only composes the names and creates no directory.
  BenchRing()
      : directory_(std::filesystem::temp_directory_path() / ("mirelvanta-bench-" + std::to_string(std::random_device{}()))),
        path_(directory_ / "vcam-ring.bin") {}
  ~BenchRing() {
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Must stay declared before path_, which is initialised from it.
  std::filesystem::path directory_;
  std::filesystem::path path_;
};

// One publish: a frame copied into the mapping plus a few word stores (compare BM_Memcpy1382400).
void BM_RingPublish(benchmark::State& state) {
  // Declared before the writer and therefore destroyed after it, so the directory goes away last.
  BenchRing ring;
  mirelvanta::RingWriter writer(ring.path());
  if (auto started = writer.start(mirelvanta::kCameraFormat); !started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  const auto frame = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(kNv12Bytes));
  std::uint64_t timestamp = 0;
  for (auto _ : state) {
    // Each publish passes another reference to the same pixels and a new timestamp: 0, 1, 2 and so
    // on.
    if (!writer.publish(mirelvanta::RingFrame{frame, timestamp++, mirelvanta::kCameraFormat})) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  writer.stop();
}
BENCHMARK(BM_RingPublish);

// One read of the newest frame by a reader that keeps its mapping (compare BM_Memcpy1382400).
void BM_RingReadLatest(benchmark::State& state) {
  BenchRing ring;
  mirelvanta::RingWriter writer(ring.path());
  if (auto started = writer.start(mirelvanta::kCameraFormat); !started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  const auto frame = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(kNv12Bytes));
  // One frame goes in before the loop, since a read from a ring without a frame would end the
  // case.
  if (!writer.publish(mirelvanta::RingFrame{frame, 1, mirelvanta::kCameraFormat})) {
    state.SkipWithError("publish failed");
    return;
  }
  mirelvanta::RingReader reader(ring.path());
  std::vector<std::uint8_t> destination(kNv12Bytes);
  for (auto _ : state) {
    if (!reader.read_latest(destination, kWidth, kHeight)) {
      state.SkipWithError("no frame read");
      break;
    }
    benchmark::ClobberMemory();
  }
  writer.stop();
}
BENCHMARK(BM_RingReadLatest);

}  // namespace

BENCHMARK_MAIN();
