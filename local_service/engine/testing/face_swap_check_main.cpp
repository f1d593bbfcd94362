// mirelvanta-face-swap-check CAMERA OUTPUT REFERENCE: whether the output of Face Swap on the camera
// frame shows the reference's face (face_swap_check.hpp). Prints the figures on one line; exits 0
// when the swap shows, 1 when it does not, 2 when the pictures cannot be measured.
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#include "face_swap_check.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mirelvanta-face-swap-check CAMERA OUTPUT REFERENCE\n");
    return 2;
  }
  cv::Mat pictures[3];
  for (int i = 0; i < 3; ++i) {
    pictures[i] = cv::imread(argv[i + 1], cv::IMREAD_COLOR);
    if (pictures[i].empty()) {
      std::fprintf(stderr, "face-swap-check: cannot read the picture %s\n", argv[i + 1]);
      return 2;
    }
  }
  auto models = mirelvanta::engine::Models::load_default();
  if (!models) {
    std::fprintf(stderr, "face-swap-check: %s\n", models.error().message.c_str());
    return 2;
  }
  auto measure = mirelvanta::engine::swap_check::measure_swap(*models, pictures[0], pictures[1], pictures[2]);
  if (!measure) {
    std::fprintf(stderr, "face-swap-check: %s\n", measure.error().c_str());
    return 2;
  }
  const bool shown = mirelvanta::engine::swap_check::swap_shown(*measure);
  std::printf("face detail distance to the reference %.3f, to the camera %.3f (shown below %.2f of it); outside the face %.2f: %s\n",
              measure->to_reference, measure->to_camera, mirelvanta::engine::swap_check::kSwapRatio, measure->outside,
              shown ? "the reference's face" : "not the reference's face");
  return shown ? 0 : 1;
}
