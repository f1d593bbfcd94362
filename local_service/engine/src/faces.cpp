// Faces with dlib: HOG detection and the 68-point shape predictor. Built with optimisation in every
// configuration: dlib's detection and model loading are templates instantiated here.
#include <cstdlib>
#include <fstream>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include <opencv2/imgproc.hpp>

#include "internal.hpp"

namespace mirelvanta::engine {

struct Models::Impl {
  dlib::shape_predictor landmarks;
};

Models::Models(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Models::~Models() = default;

std::filesystem::path Models::default_landmarks_path() {
  if (const char* path = std::getenv("MIRELVANTA_FACE_LANDMARKS"); path && *path) return path;
  return MIRELVANTA_DEFAULT_FACE_LANDMARKS;
}

std::expected<std::shared_ptr<const Models>, Error> Models::load(const std::filesystem::path& landmarks) {
  std::ifstream file(landmarks, std::ios::binary);
  if (!file) {
    return std::unexpected(detail::make_error(ErrorCode::model_unavailable,
                                              detail::text("cannot open the landmark model ", landmarks.string())));
  }
  auto impl = std::make_unique<Impl>();
  try {
    dlib::deserialize(impl->landmarks, file);
  } catch (const std::exception& e) {
    return std::unexpected(detail::make_error(
        ErrorCode::model_unavailable, detail::text("cannot read the landmark model ", landmarks.string(), ": ", e.what())));
  }
  if (impl->landmarks.num_parts() != detail::kLandmarkCount) {
    return std::unexpected(detail::make_error(ErrorCode::model_unavailable,
                                              detail::text("the landmark model ", landmarks.string(), " has ", impl->landmarks.num_parts(), " points, not 68")));
  }
  return std::make_shared<const Models>(std::move(impl));
}

std::expected<std::shared_ptr<const Models>, Error> Models::load_default() { return load(default_landmarks_path()); }

}  // namespace mirelvanta::engine

namespace mirelvanta::engine::detail {

cv::Rect2f Landmarks::bounds() const {
  float left = points[0].x, right = left, top = points[0].y, bottom = top;
  for (const auto& p : points) {
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  return {left, top, right - left, bottom - top};
}

namespace {

constexpr int kPatchSide = 24;
// Below this correlation between the face patches of two frames, the track is taken as lost.
constexpr double kMinPatchCorrelation = 0.5;

cv::Rect to_cv(const dlib::rectangle& r) {
  return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()),
          static_cast<int>(r.height())};
}

dlib::rectangle to_dlib(const cv::Rect2f& r) {
  return dlib::rectangle(static_cast<long>(std::lround(r.x)), static_cast<long>(std::lround(r.y)),
                         static_cast<long>(std::lround(r.x + r.width)) - 1,
                         static_cast<long>(std::lround(r.y + r.height)) - 1);
}

using Detections = std::vector<dlib::rect_detection>;

const dlib::rectangle& largest(const Detections& faces) {
  return std::max_element(faces.begin(), faces.end(),
                          [](const auto& a, const auto& b) { return a.rect.area() < b.rect.area(); })
      ->rect;
}

// In a video frame, the surest face: near the smallest face size, a badge or a patch on clothing
// can pass the detector in a larger box than the face, with far less confidence.
const dlib::rectangle& surest(const Detections& faces) {
  return std::max_element(faces.begin(), faces.end(),
                          [](const auto& a, const auto& b) { return a.detection_confidence < b.detection_confidence; })
      ->rect;
}

}  // namespace

struct FaceTracker::Impl {
  std::shared_ptr<const Models> models;
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  Options options;
  int frames_without_face = 0;

  bool tracking = false;
  int frames_since_detection = 0;
  // The detector's box relative to the landmarks' bounds (offset and size in units of the
  // bounds), so that the next frame's box can be placed from this frame's landmarks.
  cv::Vec4f box_from_bounds{};
  cv::Rect2f box;
  cv::Mat patch;  // the face box of the last frame, small and normalised
  cv::Mat gray, small;

  Impl(std::shared_ptr<const Models> m, const Options& o) : models(std::move(m)), options(o) {}

  Landmarks fit(const cv::Mat& grey, const cv::Rect2f& face_box) const {
    const dlib::cv_image<unsigned char> image(grey);
    const auto shape = models->impl().landmarks(image, to_dlib(face_box));
    Landmarks out;
    for (int i = 0; i < kLandmarkCount; ++i) {
      const auto& p = shape.part(static_cast<unsigned long>(i));
      out.points[static_cast<std::size_t>(i)] = cv::Point2f(static_cast<float>(p.x()), static_cast<float>(p.y()));
    }
    return out;
  }

  // Detects on `grey` scaled by `scale`; the boxes come back in `grey`'s coordinates.
  Detections detect(const cv::Mat& grey, double scale, cv::Point offset = {}) {
    const cv::Mat* input = &grey;
    if (scale != 1.0) {
      cv::resize(grey, small, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
      input = &small;
    }
    const dlib::cv_image<unsigned char> image(*input);
    Detections faces;
    detector(image, faces);
    for (auto& d : faces) {
      // Box edges are pixel positions, far inside double's exact range.
      auto scaled = [scale](long edge) { return static_cast<long>(static_cast<double>(edge) / scale); };
      const auto& f = d.rect;
      d.rect = dlib::rectangle(scaled(f.left()) + offset.x, scaled(f.top()) + offset.y, scaled(f.right()) + offset.x,
                               scaled(f.bottom()) + offset.y);
    }
    return faces;
  }

  bool make_patch(const cv::Mat& grey, const cv::Rect2f& face_box, cv::Mat& out) const {
    const cv::Rect r = cv::Rect(face_box) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (r.width < 8 || r.height < 8) return false;
    cv::Mat resized;
    cv::resize(grey(r), resized, cv::Size(kPatchSide, kPatchSide), 0, 0, cv::INTER_AREA);
    resized.convertTo(out, CV_32F);
    cv::Scalar mean, stddev;
    cv::meanStdDev(out, mean, stddev);
    out = (out - mean[0]) / std::max(stddev[0], 1.0);
    return true;
  }

  // Starts tracking from a detected box.
  Landmarks start(const cv::Mat& grey, const cv::Rect2f& detected) {
    const Landmarks found = fit(grey, detected);
    const cv::Rect2f b = found.bounds();
    const float w = std::max(b.width, 1.0f), h = std::max(b.height, 1.0f);
    box_from_bounds = {(detected.x - b.x) / w, (detected.y - b.y) / h, detected.width / w, detected.height / h};
    tracking = make_patch(grey, detected, patch);
    box = detected;
    frames_since_detection = 0;
    return found;
  }

  cv::Rect2f box_for(const Landmarks& l) const {
    const cv::Rect2f b = l.bounds();
    return {b.x + box_from_bounds[0] * b.width, b.y + box_from_bounds[1] * b.height, box_from_bounds[2] * b.width,
            box_from_bounds[3] * b.height};
  }
};

FaceTracker::FaceTracker(std::shared_ptr<const Models> models, const Options& options)
    : impl_(std::make_unique<Impl>(std::move(models), options)) {}
FaceTracker::~FaceTracker() = default;

void FaceTracker::reset() {
  impl_->tracking = false;
  impl_->frames_since_detection = 0;
  impl_->frames_without_face = 0;
}

std::optional<Landmarks> FaceTracker::find_in_still(const cv::Mat& bgr) {
  auto& m = *impl_;
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  // The detector's window is 80 pixels: enlarge small pictures so that smaller faces are found.
  const int longer = std::max(grey.cols, grey.rows);
  double scale = longer < 800 ? 2.0 : 1.0;
  auto faces = m.detect(grey, scale);
  if (faces.empty()) return std::nullopt;
  const auto& face = largest(faces);
  return m.fit(grey, cv::Rect2f(to_cv(face)));
}

std::optional<Landmarks> FaceTracker::next(const cv::Mat& bgr) {
  auto& m = *impl_;
  cv::cvtColor(bgr, m.gray, cv::COLOR_BGR2GRAY);
  const cv::Rect frame(0, 0, m.gray.cols, m.gray.rows);

  if (m.tracking && m.frames_since_detection < m.options.redetect_interval) {
    // Tracked: the previous frame's box; lost when the picture there no longer looks the same.
    cv::Mat patch;
    if (m.make_patch(m.gray, m.box, patch) && patch.dot(m.patch) / (kPatchSide * kPatchSide) >= kMinPatchCorrelation) {
      const Landmarks found = m.fit(m.gray, m.box);
      const cv::Rect2f next_box = m.box_for(found);
      const double area = static_cast<double>(m.box.area());
      const double ratio = area > 0 ? next_box.area() / area : 0.0;
      if (ratio > 0.6 && ratio < 1.6 && (cv::Rect(next_box) & frame).area() > 0.6 * next_box.area()) {
        m.box = next_box;
        m.make_patch(m.gray, m.box, m.patch);
        ++m.frames_since_detection;
        ++stats_.tracked;
        return found;
      }
    }
    m.tracking = false;
    m.frames_without_face = 0;
  }

  if (m.tracking) {
    // Due for detection while tracking: look only around the face, at a scale where it is about
    // 100 pixels wide.
    const float grow = 0.9f;
    const cv::Rect2f around(m.box.x - grow * m.box.width, m.box.y - grow * m.box.height,
                            m.box.width * (1 + 2 * grow), m.box.height * (1 + 2 * grow));
    const cv::Rect region = cv::Rect(around) & frame;
    ++stats_.region_detections;
    if (region.width >= 16 && region.height >= 16) {
      const double scale = std::min(1.0, 100.0 / std::max(1.0f, m.box.width));
      auto faces = m.detect(m.gray(region), scale, region.tl());
      if (!faces.empty()) return m.start(m.gray, cv::Rect2f(to_cv(surest(faces))));
    }
    m.tracking = false;
    m.frames_without_face = 0;
  }

  // No face: look for one on every few frames only, so that an empty room costs little.
  if (m.frames_without_face++ % std::max(1, m.options.search_interval) != 0) return std::nullopt;
  const int longer = std::max(m.gray.cols, m.gray.rows), shorter = std::min(m.gray.cols, m.gray.rows);
  const double smallest_face = std::max(1.0, m.options.min_face_fraction * shorter);
  const double scale = std::min(80.0 / smallest_face, static_cast<double>(m.options.detect_side) / longer);
  ++stats_.full_detections;
  auto faces = m.detect(m.gray, scale);
  if (faces.empty()) return std::nullopt;
  m.frames_without_face = 0;
  return m.start(m.gray, cv::Rect2f(to_cv(surest(faces))));
}

}  // namespace mirelvanta::engine::detail
