// mirelvanta-face-swap-check CAMERA OUTPUT REFERENCE: whether the output of Face Swap on the camera
// frame shows the reference's face (face_swap_check.hpp). CAMERA may be a folder of the camera's
// frames (a clip that moves): the frame nearest the output, picture for picture, is taken. Prints
// the figures on one line; exits 0 when the swap shows, 1 when it does not, 2 when the pictures
// cannot be measured.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <opencv2/imgcodecs.hpp>

#include "face_swap_check.hpp"

namespace {

// The camera frame (of a folder of them) that differs least from the output over the whole picture;
// the face is a small part of it, so the background decides. Empty when none can be read.
cv::Mat nearest_frame(const std::filesystem::path& folder, const cv::Mat& output, std::string& chosen) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto extension = entry.path().extension();
    if (extension == ".png" || extension == ".jpg") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  cv::Mat best, small_output, small, difference;
  double best_difference = 1e9;
  cv::resize(output, small_output, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
  for (const auto& file : files) {
    cv::Mat frame = cv::imread(file.string(), cv::IMREAD_COLOR);
    if (frame.empty() || frame.size() != output.size()) continue;
    cv::resize(frame, small, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::absdiff(small, small_output, difference);
    const cv::Scalar mean = cv::mean(difference);
    const double d = mean[0] + mean[1] + mean[2];
    if (d < best_difference) {
      best_difference = d;
      best = frame;
      chosen = file.filename().string();
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mirelvanta-face-swap-check CAMERA OUTPUT REFERENCE\n");
    return 2;
  }
  cv::Mat pictures[3];
  for (int i : {1, 2}) {
    pictures[i] = cv::imread(argv[i + 1], cv::IMREAD_COLOR);
    if (pictures[i].empty()) {
      std::fprintf(stderr, "face-swap-check: cannot read the picture %s\n", argv[i + 1]);
      return 2;
    }
  }
  std::string chosen;
  if (std::filesystem::is_directory(argv[1])) {
    pictures[0] = nearest_frame(argv[1], pictures[1], chosen);
    chosen = " (camera frame " + chosen + ")";
  } else {
    pictures[0] = cv::imread(argv[1], cv::IMREAD_COLOR);
  }
  if (pictures[0].empty()) {
    std::fprintf(stderr, "face-swap-check: no camera frame of the output's size in %s\n", argv[1]);
    return 2;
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
  using namespace mirelvanta::engine::swap_check;
  std::printf("face detail distance to the reference %.3f, to the camera %.3f (shown below %.2f of it), between the two "
              "faces %.3f (another face from %.3f); outside the face %.2f%s: %s\n",
              measure->to_reference, measure->to_camera, kSwapRatio, measure->faces_apart, kOtherFace, measure->outside,
              chosen.c_str(), shown ? "the reference's face" : "not the reference's face");
  return shown ? 0 : 1;
}
