// restyle: the frame's colour statistics moved to the reference's in Lab (a per-channel linear map,
// applied as a lookup table), on an edge-preserving smoothed copy at half size with its edges inked.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "internal.hpp"

namespace mirelvanta::engine::detail {

ColourStats lab_stats(const cv::Mat& bgr, const cv::Mat& mask) {
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  cv::Scalar mean, stddev;
  cv::meanStdDev(lab, mean, stddev, mask);
  return {cv::Vec3d(mean[0], mean[1], mean[2]), cv::Vec3d(stddev[0], stddev[1], stddev[2])};
}

RestyleContext make_restyle(const cv::Mat& reference) {
  cv::Mat small;
  const double scale = std::min(1.0, 256.0 / std::max(reference.cols, reference.rows));
  cv::resize(reference, small, cv::Size(), scale, scale, cv::INTER_AREA);
  return {lab_stats(small)};
}

void Restyler::apply(const RestyleContext& context, cv::Mat& frame) {
  // Half size: the smoothing and inking cost a quarter, and the look is softer anyway.
  cv::resize(frame, small_, cv::Size((frame.cols + 1) / 2, (frame.rows + 1) / 2), 0, 0, cv::INTER_AREA);

  // The frame's statistics follow the scene smoothly, so that the colours do not flicker.
  const ColourStats now = lab_stats(small_);
  if (!have_stats_) {
    frame_stats_ = now;
    have_stats_ = true;
  } else {
    frame_stats_.mean = 0.7 * frame_stats_.mean + 0.3 * now.mean;
    frame_stats_.stddev = 0.7 * frame_stats_.stddev + 0.3 * now.stddev;
  }

  cv::bilateralFilter(small_, smooth_, 5, 40.0, 5.0);

  lut_.create(1, 256, CV_8UC3);
  auto* entry = lut_.ptr<cv::Vec3b>(0);
  for (int c = 0; c < 3; ++c) {
    const double gain =
        std::clamp(context.reference.stddev[c] / std::max(frame_stats_.stddev[c], 1.0), 0.25, 4.0);
    for (int v = 0; v < 256; ++v) {
      entry[v][c] = cv::saturate_cast<std::uint8_t>((v - frame_stats_.mean[c]) * gain + context.reference.mean[c]);
    }
  }
  cv::cvtColor(smooth_, lab_, cv::COLOR_BGR2Lab);
  cv::LUT(lab_, lut_, lab_);
  cv::cvtColor(lab_, smooth_, cv::COLOR_Lab2BGR);

  // Ink: darken along strong edges of the smoothed picture.
  cv::Mat grey, edges;
  cv::cvtColor(small_, grey, cv::COLOR_BGR2GRAY);
  cv::Laplacian(grey, edges, CV_8U, 3);
  cv::threshold(edges, edges, 40, 255, cv::THRESH_TOZERO);
  cv::Mat ink;
  cv::cvtColor(edges, ink, cv::COLOR_GRAY2BGR);
  cv::subtract(smooth_, ink / 2, smooth_);

  cv::resize(smooth_, frame, frame.size(), 0, 0, cv::INTER_LINEAR);
}

}  // namespace mirelvanta::engine::detail
