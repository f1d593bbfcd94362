#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "rig.hpp"

namespace {

using namespace mirelvanta;
using namespace mirelvanta::vcam;

void BM_RequestSampleFromRingFrame(benchmark::State& state) {
  testing::TempDir dir;
  RingWriter writer{dir.path / "ring.bin"};
  if (!writer.start(kCameraFormat) || !writer.publish(RingFrame{testing::patterned_frame(1), 1, kCameraFormat})) {
    state.SkipWithError("ring not published");
    return;
  }
  testing::Rig rig{dir.path / "ring.bin"};
  (void)rig.start();
  rig.stream_events();
  for (auto _ : state) {
    if (rig.stream->request_sample(nullptr).failed()) state.SkipWithError("delivery failed");
    auto events = rig.stream_events();  // the consumer takes the sample, as the pipeline would
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_RequestSampleFromRingFrame);

// The ring read alone into a reused buffer: the part of a delivery that the frame ring owns.
void BM_RingReadLatest(benchmark::State& state) {
  testing::TempDir dir;
  RingWriter writer{dir.path / "ring.bin"};
  if (!writer.start(kCameraFormat) || !writer.publish(RingFrame{testing::patterned_frame(1), 1, kCameraFormat})) {
    state.SkipWithError("ring not published");
    return;
  }
  RingReader reader{dir.path / "ring.bin"};
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (auto _ : state) {
    if (!reader.read_latest(frame, kWidth, kHeight)) state.SkipWithError("nothing read");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RingReadLatest);

void BM_Memcpy1382400(benchmark::State& state) {
  std::vector<std::uint8_t> source(kFrameBytes, 0x5A), destination(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy1382400);

// Prints the usual table, then the delivery's CPU time as a multiple of the memcpy anchor's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // CPU time: on a shared machine it moves far less than wall time.
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto delivery = times_.find("BM_RequestSampleFromRingFrame");
    auto anchor = times_.find("BM_Memcpy1382400");
    if (delivery != times_.end() && anchor != times_.end() && anchor->second > 0) {
      std::cout << "RequestSample / memcpy(1382400): " << delivery->second / anchor->second << "x\n";
      if (auto read = times_.find("BM_RingReadLatest"); read != times_.end()) {
        std::cout << "ring read alone / memcpy(1382400): " << read->second / anchor->second << "x\n";
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
