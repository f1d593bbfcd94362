/*
 * Scores an output frame's face by carrying three pictures into the camera frame's coordinates:
 * the camera frame, the output, and the reference warped onto the camera's landmarks. Each becomes
 * a lightness detail picture, and the pairs are compared under one mask. That mask and the blur
 * sizes come from the camera face alone, so the three distances can be set against each other. No
 * face is looked for in the output, which is why its size must equal the camera frame's. A failure
 * comes back as a message; otherwise the figures go to a separate threshold test.
 */
#include "face_swap_check.hpp"

#include <array>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "internal.hpp"

namespace mirelvanta::engine::swap_check {

namespace {

using detail::Landmarks;

cv::Mat grey_of(const cv::Mat& picture) {
  cv::Mat grey;
  if (picture.channels() == 1) {
    // Shares the caller's pixels instead of copying them, so the result is for reading only.
    grey = picture;
  } else {
    cv::cvtColor(picture, grey, picture.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  }
  return grey;
}

cv::Mat bgr_of(const cv::Mat& picture) {
  if (picture.channels() == 3) return picture;
  cv::Mat bgr;
  cv::cvtColor(picture, bgr, picture.channels() == 4 ? cv::COLOR_BGRA2BGR : cv::COLOR_GRAY2BGR);
  return bgr;
}

// `picture` warped piece by piece onto `to`: each Delaunay triangle of the landmarks by the affine map
// of its corners, so that every feature of the picture's face lands on the matching feature of `to`.
cv::Mat align_on_landmarks(const cv::Mat& picture, const Landmarks& from, const Landmarks& to, cv::Size size) {
  cv::Mat aligned(size, picture.type(), cv::Scalar::all(0));
  const cv::Rect whole(cv::Point(), size);
  cv::Mat patch, mask;
  // The triangulation is made on `to` and its indices reused on `from`, so both faces are cut into
  // matching pieces.
  for (const auto& tri : detail::delaunay_triangles(to.points, size)) {
    std::array<cv::Point2f, 3> src, dst;
    std::array<cv::Point, 3> corners;
    for (std::size_t k = 0; k < 3; ++k) {
      src[k] = from.points[static_cast<std::size_t>(tri[k])];
      dst[k] = to.points[static_cast<std::size_t>(tri[k])];
    }
    // Clipping can move the box's corner: with corners (-4,10), (20,12), (8,30) it starts at
    // (0,10), and the first corner becomes (-4,0), which the fill below clips.
    const cv::Rect box = cv::boundingRect(dst) & whole;
    if (box.area() <= 0) continue;
    for (std::size_t k = 0; k < 3; ++k) {
      dst[k] -= cv::Point2f(box.tl());
      corners[k] = cv::Point(cvRound(dst[k].x), cvRound(dst[k].y));
    }
    cv::warpAffine(picture, patch, cv::getAffineTransform(src.data(), dst.data()), box.size(), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    mask = cv::Mat::zeros(box.size(), CV_8UC1);
    // The fill includes the outline, so neighbours overlap on shared edges and leave no seams.
    cv::fillConvexPoly(mask, corners.data(), 3, cv::Scalar(255));
    patch.copyTo(aligned(box), mask);
  }
  return aligned;
}

// Both ends are included: 36 to 41 averages six points.
cv::Point2f mean_of(const Landmarks& l, std::size_t first, std::size_t last) {
  cv::Point2f sum;
  for (std::size_t i = first; i <= last; ++i) sum += l.points[i];
  return sum / static_cast<float>(last - first + 1);
}

// Lightness detail: a slight blur against JPEG's noise, minus a blur the size of the features.
cv::Mat detail_of(const cv::Mat& grey, double eye_distance) {
  // Float keeps the negative half of the difference. The blurs grow with the face: eyes 120 pixels
  // apart give sigmas 3 and 20.
  cv::Mat value, fine, coarse;
  grey.convertTo(value, CV_32F);
  cv::GaussianBlur(value, fine, cv::Size(0, 0), std::max(1.0, eye_distance / 40.0));
  cv::GaussianBlur(value, coarse, cv::Size(0, 0), std::max(2.0, eye_distance / 6.0));
  return fine - coarse;
}

// 1 - the normalised correlation of two pictures inside a mask.
double distance(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  // Centring and normalising cancel brightness and contrast: for b = 2a + 3, ab is 2aa and bb is
  // 4aa, so the distance is 0.
  const double mean_a = cv::mean(a, mask)[0], mean_b = cv::mean(b, mask)[0];
  double ab = 0, aa = 0, bb = 0;
  for (int y = 0; y < a.rows; ++y) {
    const auto* pa = a.ptr<float>(y);
    const auto* pb = b.ptr<float>(y);
    const auto* m = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < a.cols; ++x) {
      if (m[x] == 0) continue;
      const double da = pa[x] - mean_a, db = pb[x] - mean_b;
      ab += da * db;
      aa += da * da;
      bb += db * db;
    }
  }
  // A flat picture has no correlation to divide by and counts as unrelated, 1.
  return aa > 0 && bb > 0 ? 1.0 - ab / std::sqrt(aa * bb) : 1.0;
}

}  // namespace

bool swap_shown(const SwapMeasure& measure) {
  // Multiplying avoids dividing by a zero camera distance. With 0.7 to the camera, the limit is
  // 0.56: 0.5 to the reference passes, 0.6 does not.
  return measure.faces_apart >= kOtherFace && measure.to_reference < kSwapRatio * measure.to_camera;
}

std::expected<SwapMeasure, std::string> measure_swap(const std::shared_ptr<const Models>& models, const cv::Mat& camera,
                                                     const cv::Mat& output, const cv::Mat& reference) {
  if (camera.empty() || output.empty() || reference.empty()) return std::unexpected("an empty picture");
  if (camera.size() != output.size()) return std::unexpected("the output's size differs from the camera frame's");
  detail::FaceTracker tracker(models, Options{});
  const auto camera_face = tracker.find_in_still(bgr_of(camera));
  if (!camera_face) return std::unexpected("no face in the camera frame");
  const auto reference_face = tracker.find_in_still(bgr_of(reference));
  if (!reference_face) return std::unexpected("no face in the reference picture");

  const cv::Mat aligned = align_on_landmarks(grey_of(reference), *reference_face, *camera_face, camera.size());

  // The inner face: the hull of the brows, eyes, nose and mouth (landmarks 17 to 67), a little
  // inside, away from the jaw line where the blend meets the camera's skin.
  std::vector<cv::Point> inner, hull;
  for (std::size_t i = 17; i < camera_face->points.size(); ++i) inner.emplace_back(cv::Point(camera_face->points[i]));
  // The fill needs a convex outline in order, which the landmarks' own numbering does not give.
  cv::convexHull(inner, hull);
  cv::Mat mask(camera.size(), CV_8UC1, cv::Scalar(0));
  cv::fillConvexPoly(mask, hull, cv::Scalar(255));
  cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  // Also stops faces lying mostly outside the frame, whose mask is nearly empty.
  if (cv::countNonZero(mask) < 100) return std::unexpected("the camera face is too small to measure");

  const double eyes = cv::norm(mean_of(*camera_face, 36, 41) - mean_of(*camera_face, 42, 47));
  const cv::Mat out_detail = detail_of(grey_of(output), eyes);
  SwapMeasure measure;
  const cv::Mat reference_detail = detail_of(aligned, eyes), camera_detail = detail_of(grey_of(camera), eyes);
  measure.to_reference = distance(out_detail, reference_detail, mask);
  measure.to_camera = distance(out_detail, camera_detail, mask);
  measure.faces_apart = distance(camera_detail, reference_detail, mask);

  const cv::Rect2f b = camera_face->bounds();
  measure.face = cv::Rect(b) & cv::Rect(cv::Point(), camera.size());
  // A face of 100 by 120 gets a margin of 60, leaving out a 220 by 240 box.
  const float margin = 0.5f * std::max(b.width, b.height);
  cv::Mat outside(camera.size(), CV_8UC1, cv::Scalar(255));
  cv::rectangle(outside, cv::Rect(cv::Rect2f(b.x - margin, b.y - margin, b.width + 2 * margin, b.height + 2 * margin)),
                cv::Scalar(0), cv::FILLED);
  cv::Mat difference;
  cv::absdiff(grey_of(camera), grey_of(output), difference);
  // When that box covers the whole frame, 0 means nothing was left to compare.
  measure.outside = cv::countNonZero(outside) > 0 ? cv::mean(difference, outside)[0] : 0.0;
  return measure;
}

}  // namespace mirelvanta::engine::swap_check
