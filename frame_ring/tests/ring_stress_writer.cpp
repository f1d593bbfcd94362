// A writer process for the cross-process tests: publishes frames tagged with its generation at full
// speed, either a given number of them (then exits without stop, so that they stay readable) or until
// it is killed. With --progress, after each burst of one frame more than the ring has slots (so that
// the slot a reader copies is overwritten under it) it holds still until each of the first READERS
// readers of that progress file that is reading has accepted a frame: the readers cannot be starved.
//
//   ring_stress_writer PATH GENERATION [FRAMES] [--progress FILE READERS]

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_writer.hpp"
#include "support/reader_progress.hpp"
#include "support/ring_files.hpp"

int main(int argc, char** argv) {
  using namespace mirelvanta;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::size_t next = 2;
  std::uint64_t frames = UINT64_MAX;
  if (arguments.size() > next && !arguments[next].starts_with("--")) frames = std::stoull(arguments[next++]);
  std::optional<ring_testing::ReaderProgress> progress;
  std::size_t readers = 0;
  if (arguments.size() == next + 3 && arguments[next] == "--progress") {
    progress.emplace(arguments[next + 1]);
    readers = std::stoul(arguments[next + 2]);
    next += 3;
  }
  if (arguments.size() < 2 || next != arguments.size()) {
    std::fprintf(stderr, "usage: ring_stress_writer PATH GENERATION [FRAMES] [--progress FILE READERS]\n");
    return 2;
  }
  const std::filesystem::path path = arguments[0];
  const auto generation = static_cast<std::uint32_t>(std::stoul(arguments[1]));

  RingWriter writer(path);
  if (auto started = writer.start(kCameraFormat); !started) {
    std::fprintf(stderr, "start: %s\n", debug_string(started.error()).c_str());
    return 3;
  }
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(ring_layout::kFrameBytes);
  ring_testing::ReaderProgress::Counts since{};
  for (std::uint64_t n = 0; n < frames; ++n) {
    if (progress && n % (ring_layout::kSlotCount + 1) == 0) {
      if (n > 0) progress->wait_for_readers(readers, since);
      since = progress->counts();
    }
    const std::uint64_t tag = ring_testing::stress_tag(generation, static_cast<std::uint32_t>(n));
    ring_testing::fill_stress_frame(*buffer, tag);
    if (auto published = writer.publish(RingFrame{buffer, tag, kCameraFormat}); !published) {
      std::fprintf(stderr, "publish: %s\n", debug_string(published.error()).c_str());
      return 4;
    }
  }
  return 0;
}
