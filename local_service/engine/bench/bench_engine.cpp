// mirelvanta-engine-bench: time per frame of each effect on one core, beside JPEG decode + encode
// alone (the anchor) and pass-through, at the transport sizes 640x360, 480x270 and 320x180. Frames
// come from the astronaut portrait, moving a little every frame so that tracking works as live.
// Run with MIRELVANTA_SAMPLE_IMAGES set (scripts/sample-images.sh prints the folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "engine/engine.hpp"
#include "internal.hpp"

namespace {

using mirelvanta::engine::Effect;
using Bytes = std::vector<std::uint8_t>;

cv::Mat sample(const std::string& name) {
  const char* dir = std::getenv("MIRELVANTA_SAMPLE_IMAGES");
  const auto path = std::filesystem::path(dir ? dir : ".") / name;
  cv::Mat picture = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (picture.empty()) {
    std::cerr << "missing sample picture " << path << ": set MIRELVANTA_SAMPLE_IMAGES (scripts/sample-images.sh)\n";
    std::exit(2);
  }
  return picture;
}

Bytes encode(const cv::Mat& picture, const std::string& extension = ".jpg") {
  Bytes out;
  cv::imencode(extension, picture, out, {cv::IMWRITE_JPEG_QUALITY, 85});
  return out;
}

// 30 camera frames at `size`: the portrait over a wall, drifting a few pixels a frame, there and
// back, so that the loop has no jump.
const std::vector<Bytes>& frames(cv::Size size) {
  static std::map<int, std::vector<Bytes>> cache;
  auto& list = cache[size.width];
  if (!list.empty()) return list;
  const cv::Mat portrait = sample("astronaut.png");
  for (int i = 0; i < 30; ++i) {
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(150, 160, 170));
    const int step = i < 15 ? i : 30 - i;
    const cv::Point offset(40 + 4 * step, -40 + step);
    const cv::Rect target = cv::Rect(offset, portrait.size()) & cv::Rect(0, 0, 640, 360);
    portrait(cv::Rect(target.tl() - offset, target.size())).copyTo(frame(target));
    cv::Mat scaled;
    cv::resize(frame, scaled, size, 0, 0, cv::INTER_AREA);
    list.push_back(encode(scaled));
  }
  return list;
}

std::shared_ptr<const mirelvanta::engine::Models> models() {
  static auto loaded = [] {
    auto m = mirelvanta::engine::Models::load_default();
    if (!m) {
      std::cerr << m.error().message << "\n";
      std::exit(2);
    }
    return *m;
  }();
  return loaded;
}

Bytes reference_for(Effect effect) {
  switch (effect) {
    case Effect::faceSwap: {
      cv::Mat mirrored;
      cv::flip(sample("astronaut.png"), mirrored, 1);
      return encode(mirrored, ".png");
    }
    case Effect::restyle: return encode(sample("starry_night.jpg"));
    case Effect::tryOn: return encode(sample("baboon.jpg"));
  }
  return {};
}

cv::Size size_of(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<int>(state.range(0) * 9 / 16)};
}

void BM_JpegDecodeEncode(benchmark::State& state) {
  // The anchor: the engine's own TurboJPEG decode and encode of the same frames, nothing else.
  const auto& list = frames(size_of(state));
  mirelvanta::engine::detail::JpegCodec codec;
  const int quality = mirelvanta::engine::Options{}.jpeg_quality;
  std::size_t i = 0;
  cv::Mat decoded;
  for (auto _ : state) {
    Bytes out;
    if (!codec.decode(list[i++ % list.size()], decoded) || !codec.encode(decoded, quality, out)) {
      state.SkipWithError("JPEG round trip failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void effect_bench(benchmark::State& state, Effect effect) {
  cv::setNumThreads(1);
  const auto& list = frames(size_of(state));
  mirelvanta::engine::Engine engine(models());
  if (auto set = engine.set_context(effect, reference_for(effect)); !set) {
    state.SkipWithError(set.error().message.c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto out = engine.process(list[i++ % list.size()]);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out->jpeg.data());
  }
  const auto stats = engine.stats();
  state.counters["applied%"] = 100.0 * static_cast<double>(stats.applied) / static_cast<double>(std::max<std::uint64_t>(stats.frames, 1));
  state.counters["detections"] = static_cast<double>(stats.full_detections + stats.region_detections);
}

void BM_PassThrough(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto& list = frames(size_of(state));
  mirelvanta::engine::Engine engine(models());
  engine.set_pass_through(true);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine.process(list[i++ % list.size()]));
}
// The face finder alone on decoded frames: full detection + landmarks every frame, against the
// tracked path that the engine takes between detections.
void face_bench(benchmark::State& state, bool detect_every_frame) {
  cv::setNumThreads(1);
  const auto& list = frames(size_of(state));
  std::vector<cv::Mat> decoded;
  for (const auto& jpeg : list) decoded.push_back(cv::imdecode(jpeg, cv::IMREAD_COLOR));
  mirelvanta::engine::detail::FaceTracker tracker(models(), mirelvanta::engine::Options{});
  std::size_t i = 0, found = 0, runs = 0;
  for (auto _ : state) {
    if (detect_every_frame) tracker.reset();
    found += tracker.next(decoded[i++ % decoded.size()]).has_value();
    ++runs;
  }
  state.counters["found%"] = 100.0 * static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(runs, 1));
}
void BM_FaceDetectEveryFrame(benchmark::State& state) { face_bench(state, true); }
void BM_FaceTracked(benchmark::State& state) { face_bench(state, false); }

void BM_FaceSwap(benchmark::State& state) { effect_bench(state, Effect::faceSwap); }
void BM_Restyle(benchmark::State& state) { effect_bench(state, Effect::restyle); }
void BM_TryOn(benchmark::State& state) { effect_bench(state, Effect::tryOn); }

// The stylisations OpenCV offers, at full frame size, for comparison with restyle's half-size
// bilateral filter and inking (why restyle does not use them).
void opencv_style_bench(benchmark::State& state, bool full_stylization) {
  cv::setNumThreads(1);
  const cv::Mat frame = cv::imdecode(frames(size_of(state)).front(), cv::IMREAD_COLOR);
  cv::Mat out;
  for (auto _ : state) {
    if (full_stylization) {
      cv::stylization(frame, out);
    } else {
      cv::edgePreservingFilter(frame, out, cv::RECURS_FILTER);
    }
    benchmark::DoNotOptimize(out.data);
  }
}
void BM_OpenCvStylization(benchmark::State& state) { opencv_style_bench(state, true); }
void BM_OpenCvEdgePreserving(benchmark::State& state) { opencv_style_bench(state, false); }
BENCHMARK(BM_OpenCvStylization)->Arg(640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvEdgePreserving)->Arg(640)->Unit(benchmark::kMillisecond);

#define SIZES ->Arg(640)->Arg(480)->Arg(320)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_JpegDecodeEncode) SIZES;
BENCHMARK(BM_PassThrough) SIZES;
BENCHMARK(BM_FaceDetectEveryFrame) SIZES;
BENCHMARK(BM_FaceTracked) SIZES;
BENCHMARK(BM_FaceSwap) SIZES;
BENCHMARK(BM_Restyle) SIZES;
BENCHMARK(BM_TryOn) SIZES;

}  // namespace

BENCHMARK_MAIN();
