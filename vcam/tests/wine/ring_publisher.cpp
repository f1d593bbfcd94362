// Stands in for the host in another process: publishes one patterned frame into the ring the host would
// use (MIRELVANTA_VCAM_RING, inherited from the test) with the Windows RingWriter, then exits leaving the
// file as the host would while streaming.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame_pattern.hpp"
#include "frame_ring/ring_path.hpp"
#include "frame_ring/ring_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vcam_ring_publisher <seed>\n");
    return 2;
  }
  mirelvanta::RingWriter writer{mirelvanta::resolve_ring_path()};
  if (auto started = writer.start(mirelvanta::kCameraFormat); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  if (auto published = writer.publish(mirelvanta::RingFrame{mirelvanta::vcam::testing::patterned_frame(seed), 1,
                                                            mirelvanta::kCameraFormat});
      !published) {
    std::fprintf(stderr, "publish: %s\n", published.error().message.c_str());
    return 1;
  }
  return 0;
}
