// The engine's parts, shared by its sources and its tests.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/engine.hpp"

namespace mirelvanta::engine::detail {

Error make_error(ErrorCode code, std::string message);

// The parts written one after another, as a stream would (g++ 12 has no std::format).
template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// TurboJPEG, with handles and buffers kept between frames.
class JpegCodec {
 public:
  JpegCodec();
  ~JpegCodec();
  JpegCodec(const JpegCodec&) = delete;
  JpegCodec& operator=(const JpegCodec&) = delete;

  std::expected<cv::Size, Error> header(std::span<const std::uint8_t> jpeg);
  std::expected<void, Error> decode(std::span<const std::uint8_t> jpeg, cv::Mat& bgr);
  std::expected<void, Error> encode(const cv::Mat& bgr, int quality, std::vector<std::uint8_t>& out);

 private:
  Error fail(const char* what);
  void* decoder_ = nullptr;
  void* encoder_ = nullptr;
};

// The size of a JPEG, PNG or WebP picture from its header, read by its own library.
std::expected<cv::Size, Error> picture_size(std::span<const std::uint8_t> bytes);
// A reference picture, BGR, its longer side at most `max_side` (scaled down when larger).
std::expected<cv::Mat, Error> decode_reference(std::span<const std::uint8_t> bytes, const Limits& limits, int max_side);

constexpr int kLandmarkCount = 68;
struct Landmarks {
  std::array<cv::Point2f, kLandmarkCount> points;
  cv::Rect2f bounds() const;
};

// Face detection (dlib HOG) and 68 landmarks, with tracking between frames.
class FaceTracker {
 public:
  FaceTracker(std::shared_ptr<const Models> models, const Options& options);
  ~FaceTracker();
  FaceTracker(const FaceTracker&) = delete;
  FaceTracker& operator=(const FaceTracker&) = delete;

  // The largest face of a still picture, looked for at full size (and larger for small faces).
  std::optional<Landmarks> find_in_still(const cv::Mat& bgr);
  // The face in the next video frame: tracked from the last one while that holds, detected on a
  // smaller copy when there is no track, when the track is lost and every few frames.
  std::optional<Landmarks> next(const cv::Mat& bgr);
  void reset();

  struct Stats {
    int full_detections = 0;
    int region_detections = 0;
    int tracked = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Stats stats_;
};

// Lab mean and standard deviation per channel.
struct ColourStats {
  cv::Vec3d mean;
  cv::Vec3d stddev;
};

struct FaceSwapContext {
  cv::Mat reference;  // BGR
  Landmarks landmarks;
  std::vector<std::array<int, 3>> triangles;  // indices into the landmarks
};
std::expected<FaceSwapContext, Error> make_face_swap(cv::Mat reference, FaceTracker& tracker);
// Swaps the reference face onto the face at `landmarks` in `frame` (BGR, changed in place).
void apply_face_swap(const FaceSwapContext& context, const Landmarks& landmarks, cv::Mat& frame);
std::vector<std::array<int, 3>> delaunay_triangles(std::span<const cv::Point2f> points, cv::Size size);

struct RestyleContext {
  ColourStats reference;
};
RestyleContext make_restyle(const cv::Mat& reference);
class Restyler {
 public:
  void apply(const RestyleContext& context, cv::Mat& frame);
  void reset() { have_stats_ = false; }

 private:
  bool have_stats_ = false;
  ColourStats frame_stats_{};
  cv::Mat lab_, small_, smooth_, lut_;
};

struct TryOnContext {
  cv::Vec3f garment_lab;     // dominant colour, 8-bit Lab scale
  float garment_l_std = 0;   // its lightness spread
  cv::Mat texture;           // CV_32F lightness detail, tiled over the garment
};
TryOnContext make_try_on(const cv::Mat& reference);
// Recolours the clothing below the face; false when there was no room below the face.
bool apply_try_on(const TryOnContext& context, const Landmarks& landmarks, cv::Mat& frame);

ColourStats lab_stats(const cv::Mat& bgr, const cv::Mat& mask = {});

}  // namespace mirelvanta::engine::detail
