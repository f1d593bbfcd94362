// A writer process for the cross-process tests: publishes frames tagged with its generation at full
// speed, either a given number of them (then exits without stop, so that they stay readable) or until
// it is killed.
//
//   ring_stress_writer PATH GENERATION [FRAMES]

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_writer.hpp"
#include "support/ring_files.hpp"

int main(int argc, char** argv) {
  using namespace mirelvanta;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: ring_stress_writer PATH GENERATION [FRAMES]\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const auto generation = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::uint64_t frames = argc == 4 ? std::stoull(argv[3]) : UINT64_MAX;

  RingWriter writer(path);
  if (auto started = writer.start(kCameraFormat); !started) {
    std::fprintf(stderr, "start: %s\n", debug_string(started.error()).c_str());
    return 3;
  }
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(ring_layout::kFrameBytes);
  for (std::uint64_t n = 0; n < frames; ++n) {
    const std::uint64_t tag = ring_testing::stress_tag(generation, static_cast<std::uint32_t>(n));
    ring_testing::fill_stress_frame(*buffer, tag);
    if (auto published = writer.publish(RingFrame{buffer, tag, kCameraFormat}); !published) {
      std::fprintf(stderr, "publish: %s\n", debug_string(published.error()).c_str());
      return 4;
    }
  }
  return 0;
}
