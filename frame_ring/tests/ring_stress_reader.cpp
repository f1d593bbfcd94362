// A reader process for the cross-process tests. Reads the ring in a loop the way the media stream does
// (releasing after every empty read) and checks every accepted frame for tearing.
//
//   ring_stress_reader PATH [--seconds S] [--until-generation G] [--expect-tag T] [--timeout S]
//                           [--progress FILE --reader R]
//
// Finishes once it has read for S seconds (default 0), accepted at least one frame, seen a frame of
// generation G or later and, with --expect-tag, last accepted the frame tagged T. Exit 0 then; 1 if any
// accepted frame was torn; 2 if the timeout (a guard, default 60 s) came first. With --progress it counts
// its accepted frames there as reader R, for a writer that waits for them.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_reader.hpp"
#include "support/reader_progress.hpp"
#include "support/ring_files.hpp"

int main(int argc, char** argv) {
  using namespace mirelvanta;
  using Clock = std::chrono::steady_clock;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ring_stress_reader PATH [--seconds S] [--until-generation G] [--expect-tag T] "
                         "[--timeout S] [--progress FILE --reader R]\n");
    return 2;
  }
  double seconds = 0, timeout = 60;
  std::uint32_t until_generation = 0;
  std::optional<std::uint64_t> expect_tag;
  std::optional<std::string> progress_file;
  std::size_t progress_reader = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") seconds = std::stod(argv[i + 1]);
    else if (option == "--timeout") timeout = std::stod(argv[i + 1]);
    else if (option == "--until-generation") until_generation = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    else if (option == "--expect-tag") expect_tag = std::stoull(argv[i + 1]);
    else if (option == "--progress") progress_file = argv[i + 1];
    else if (option == "--reader") progress_reader = std::stoul(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }

  std::optional<ring_testing::ReaderProgress> progress;
  if (progress_file) progress.emplace(*progress_file);
  RingReader reader(argv[1]);
  std::vector<std::uint8_t> destination(ring_layout::kFrameBytes);
  std::uint64_t accepted = 0, empty = 0, torn = 0, last_tag = 0;
  std::uint32_t newest_generation = 0;
  bool done = false;
  const auto start = Clock::now();
  for (;;) {
    if (const auto info = reader.read_latest(destination, 1280, 720)) {
      const auto tag = ring_testing::stress_frame_tag(destination);
      if (!tag || *tag != info->timestamp_ns || info->width != 1280 || info->height != 720) {
        ++torn;
        std::fprintf(stderr, "torn frame: timestamp %llu, first word %llu\n",
                     static_cast<unsigned long long>(info->timestamp_ns),
                     static_cast<unsigned long long>(tag.value_or(0)));
      } else {
        ++accepted;
        if (progress) progress->accepted(progress_reader);
        last_tag = *tag;
        if (ring_testing::tag_generation(*tag) > newest_generation) newest_generation = ring_testing::tag_generation(*tag);
      }
    } else {
      ++empty;
      reader.release();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = elapsed >= seconds && accepted > 0 && newest_generation >= until_generation &&
           (!expect_tag || last_tag == *expect_tag);
    if (done || elapsed >= timeout) break;
  }
  if (progress) progress->set_reading(progress_reader, false);
  std::printf("accepted %llu, empty %llu, torn %llu, newest generation %u, last tag %llu\n",
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(empty),
              static_cast<unsigned long long>(torn), newest_generation, static_cast<unsigned long long>(last_tag));
  if (torn != 0) return 1;
  return done ? 0 : 2;
}
