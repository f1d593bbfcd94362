// The Linux camera bridge's per-frame work: NV12 to YUYV, and a whole frame (ring read + conversion).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"
#include "virtual_camera/linux/yuyv_convert.hpp"

namespace {

// The buffer sizes follow from these two. NV12 takes 12 bits a pixel, so a frame is 1,382,400
// bytes; YUYV takes 16, so it is 1,843,200, the figure that BM_Memcpy1843200 carries in its name
// and must keep matching.
constexpr std::uint32_t kWidth = 1280, kHeight = 720;
constexpr std::size_t kNv12Bytes = std::size_t{kWidth} * kHeight * 3 / 2;
constexpr std::size_t kYuyvBytes = std::size_t{kWidth} * kHeight * 2;

// The fixed seed gives each benchmark and each run the same bytes, so timings can be compared.
// Only the low byte of each 32-bit draw is kept.
std::vector<std::uint8_t> noise(std::size_t count) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_Nv12ToYuyv(benchmark::State& state) {
  const auto nv12 = noise(kNv12Bytes);
  std::vector<std::uint8_t> out(kYuyvBytes);
  for (auto _ : state) {
    // The result and the writes to `out` are otherwise unused; these two calls keep the optimiser
    // from dropping the conversion.
    benchmark::DoNotOptimize(mirelvanta::nv12_to_yuyv(nv12, kWidth, kHeight, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Nv12ToYuyv);

void BM_Nv12ToYuyvReference(benchmark::State& state) {
  const auto nv12 = noise(kNv12Bytes);
  std::vector<std::uint8_t> out(kYuyvBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirelvanta::nv12_to_yuyv_reference(nv12, kWidth, kHeight, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Nv12ToYuyvReference);

// libyuv's packer from planar 4:2:2 writes the same YUYV bytes from as many input bytes: a speed anchor.
void BM_LibyuvI422ToYuy2(benchmark::State& state) {
  // Planar 4:2:2 fills exactly one YUYV-sized buffer: 921,600 bytes of Y, then 460,800 each of U
  // and V (640 x 720).
  const auto planes = noise(kYuyvBytes);
  std::vector<std::uint8_t> out(kYuyvBytes);
  const std::uint8_t* y = planes.data();
  const std::uint8_t* u = y + std::size_t{kWidth} * kHeight;
  const std::uint8_t* v = u + std::size_t{kWidth / 2} * kHeight;
  for (auto _ : state) {
    libyuv::I422ToYUY2(y, kWidth, u, kWidth / 2, v, kWidth / 2, out.data(), kWidth * 2, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvI422ToYuy2);

void BM_Memcpy1843200(benchmark::State& state) {
  const auto source = noise(kYuyvBytes);
  std::vector<std::uint8_t> destination(kYuyvBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kYuyvBytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy1843200);

// One bridge frame without the write: the newest ring frame copied out, re-encoded in BT.601 and
// converted to YUYV, as the bridge does.
void BM_BridgeFrame(benchmark::State& state) {
  const auto ring = std::filesystem::temp_directory_path() / "mirelvanta-bench-bridge-ring.bin";
  mirelvanta::RingWriter writer(ring);
  if (!writer.start(mirelvanta::kCameraFormat)) {
    state.SkipWithError("ring start failed");
    return;
  }
  auto frame = std::make_shared<const std::vector<std::uint8_t>>(noise(kNv12Bytes));
  // Published once, before timing starts: every iteration reads this same frame again, so the
  // writer's cost stays out of the result.
  if (!writer.publish({frame, 1, mirelvanta::kCameraFormat})) {
    state.SkipWithError("publish failed");
    return;
  }
  mirelvanta::RingReader reader(ring);
  std::vector<std::uint8_t> nv12(kNv12Bytes), yuyv(kYuyvBytes);
  for (auto _ : state) {
    if (!reader.read_latest(nv12, kWidth, kHeight)) {
      state.SkipWithError("read failed");
      break;
    }
    // This works in place on `nv12`. The read at the top of the next iteration overwrites it, so
    // the BT.601 step is not applied twice to one picture.
    benchmark::DoNotOptimize(mirelvanta::nv12_bt709_to_bt601(nv12, kWidth, kHeight));
    benchmark::DoNotOptimize(mirelvanta::nv12_to_yuyv(nv12, kWidth, kHeight, yuyv));
    benchmark::ClobberMemory();
  }
  writer.stop();
  std::error_code ignored;
  std::filesystem::remove(ring, ignored);
}
BENCHMARK(BM_BridgeFrame);

}  // namespace
