// faceSwap: the reference face cut into Delaunay triangles over its landmarks, each triangle warped
// onto the camera face's matching triangle, the result colour-matched to the camera face and
// blended in with Poisson (seamless) cloning.
#include <algorithm>

#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include "internal.hpp"

namespace mirelvanta::engine::detail {

// Returns triangles as index triples into `points`, not as coordinates. That lets one
// triangulation, made on the reference face, address the matching landmarks of each camera face.
std::vector<std::array<int, 3>> delaunay_triangles(std::span<const cv::Point2f> points, cv::Size size) {
  cv::Rect2f area(0, 0, static_cast<float>(size.width), static_cast<float>(size.height));
  // Landmarks may lie outside the picture, and Subdiv2D throws on a point beyond its rectangle, so
  // the area grows to take in a small square around each. A point at x = -3.5 moves the left edge
  // to -4.5, which floor() turns into -5.
  for (const auto& p : points) area |= cv::Rect2f(p.x - 1, p.y - 1, 2, 2);
  cv::Subdiv2D subdiv(cv::Rect(cv::Point(static_cast<int>(std::floor(area.x)), static_cast<int>(std::floor(area.y))),
                               cv::Point(static_cast<int>(std::ceil(area.br().x)) + 1,
                                         static_cast<int>(std::ceil(area.br().y)) + 1)));
  // Subdiv2D numbers the points it is given from 4 on (0-3 are its outer corners); repeated
  // points get the number of the first.
  std::vector<int> index_of_vertex;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int vertex = subdiv.insert(points[i]);
    // The first point usually gets vertex 4, so the table grows to five entries, with -1 in 0 to 3
    // marking the corners as not ours.
    if (vertex >= static_cast<int>(index_of_vertex.size())) index_of_vertex.resize(static_cast<std::size_t>(vertex) + 1, -1);
    // The first index wins. If point 7 repeats point 0, both map to vertex 4, the entry stays 0,
    // and index 7 appears in no triangle.
    if (index_of_vertex[static_cast<std::size_t>(vertex)] < 0) index_of_vertex[static_cast<std::size_t>(vertex)] = static_cast<int>(i);
  }
  std::vector<cv::Vec6f> list;
  subdiv.getTriangleList(list);
  std::vector<std::array<int, 3>> triangles;
  for (const auto& t : list) {
    std::array<int, 3> tri{};
    bool inner = true;
    for (int k = 0; k < 3 && inner; ++k) {
      int edge = 0, vertex = 0;
      // The triangle list holds bare coordinates, so each corner is looked up again to recover its
      // vertex number, and from that its landmark index.
      subdiv.locate(cv::Point2f(t[2 * k], t[2 * k + 1]), edge, vertex);
      // Drops the whole triangle if a corner is one of the outer vertices or has no landmark
      // behind it.
      inner = vertex >= 4 && vertex < static_cast<int>(index_of_vertex.size()) &&
              index_of_vertex[static_cast<std::size_t>(vertex)] >= 0;
      if (inner) tri[static_cast<std::size_t>(k)] = index_of_vertex[static_cast<std::size_t>(vertex)];
    }
    if (inner) triangles.push_back(tri);
  }
  return triangles;
}

// Landmarks and triangles refer to the pixels of this very picture, so the three are kept together
// in the context and the picture must not be scaled afterwards. It is moved in last, after its
// size has been used.
std::expected<FaceSwapContext, Error> make_face_swap(cv::Mat reference, FaceTracker& tracker) {
  auto face = tracker.find_in_still(reference);
  if (!face) return std::unexpected(make_error(ErrorCode::reference_without_face, "no face in the reference picture"));
  FaceSwapContext context;
  context.triangles = delaunay_triangles(face->points, reference.size());
  // Happens when the points span no area, for example when they all lie on one line.
  if (context.triangles.empty()) {
    return std::unexpected(make_error(ErrorCode::reference_without_face, "the reference face has no usable outline"));
  }
  context.reference = std::move(reference);
  context.landmarks = *face;
  return context;
}

namespace {

// Matches the mean and spread of each Lab channel of `picture` inside `mask` to `target`.
void match_colours(cv::Mat& picture, const cv::Mat& mask, const ColourStats& target) {
  const ColourStats own = lab_stats(picture, mask);
  cv::Mat lab;
  cv::cvtColor(picture, lab, cv::COLOR_BGR2Lab);
  cv::Mat channels[3];
  cv::split(lab, channels);
  for (int c = 0; c < 3; ++c) {
    // The floor of 1.0 avoids dividing by almost zero on a flat channel, and the clamp keeps noise
    // from being blown up or contrast from vanishing. With own mean 120 and spread 10 against a
    // target of 140 and 15, the gain is 1.5 and the offset -40, so 120 becomes 140 and 130 becomes
    // 155.
    const double gain = std::clamp(target.stddev[c] / std::max(own.stddev[c], 1.0), 0.5, 2.0);
    channels[c].convertTo(channels[c], CV_8U, gain, target.mean[c] - gain * own.mean[c]);
  }
  cv::merge(channels, 3, lab);
  cv::cvtColor(lab, picture, cv::COLOR_Lab2BGR);
}

// All three matrices must have the same size. The blurred mask serves as a weight per pixel, so
// the edge fades over a few pixels instead of showing a hard line.
void feather_blend(const cv::Mat& source, const cv::Mat& mask, cv::Mat& destination) {
  cv::Mat alpha;
  cv::GaussianBlur(mask, alpha, cv::Size(0, 0), 3.0);
  for (int y = 0; y < destination.rows; ++y) {
    const auto* s = source.ptr<cv::Vec3b>(y);
    const auto* a = alpha.ptr<std::uint8_t>(y);
    auto* d = destination.ptr<cv::Vec3b>(y);
    for (int x = 0; x < destination.cols; ++x) {
      const int w = a[x];
      // Adding 127 before dividing by 255 rounds to the nearest value. Source 200 over destination
      // 100 at weight 128 gives 38427 / 255, so 150.
      for (int c = 0; c < 3; ++c) d[x][c] = static_cast<std::uint8_t>((s[x][c] * w + d[x][c] * (255 - w) + 127) / 255);
    }
  }
}

}  // namespace

// Changes `frame` in place. `landmarks` must list its points in the same order as the reference
// landmarks, because the triangles index both.
void apply_face_swap(const FaceSwapContext& context, const Landmarks& landmarks, cv::Mat& frame) {
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  const cv::Rect2f b = landmarks.bounds();
  // Work in a region a little larger than the face, so that cloning has room around the mask.
  const float margin = 0.15f * std::max(b.width, b.height) + 4.0f;
  const cv::Rect region = cv::Rect(cv::Rect2f(b.x - margin, b.y - margin, b.width + 2 * margin, b.height + 2 * margin)) & whole;
  if (region.width < 16 || region.height < 16) return;

  cv::Mat warped(region.size(), CV_8UC3, cv::Scalar::all(0));
  cv::Mat triangle_mask;
  const cv::Rect ref_whole(0, 0, context.reference.cols, context.reference.rows);
  // Landmarks are in frame coordinates, while everything below is drawn in region coordinates;
  // subtracting this converts them.
  const cv::Point2f shift(static_cast<float>(region.x), static_cast<float>(region.y));
  for (const auto& tri : context.triangles) {
    std::array<cv::Point2f, 3> src, dst;
    for (std::size_t k = 0; k < 3; ++k) {
      src[k] = context.landmarks.points[static_cast<std::size_t>(tri[k])];
      dst[k] = landmarks.points[static_cast<std::size_t>(tri[k])] - shift;
    }
    const cv::Rect src_box = cv::boundingRect(src) & ref_whole;
    const cv::Rect dst_box = cv::boundingRect(dst) & cv::Rect(0, 0, region.width, region.height);
    // A triangle whose box lies wholly outside the reference or the region has nothing to draw,
    // and an empty crop would make the warp fail.
    if (src_box.area() <= 0 || dst_box.area() <= 0) continue;
    std::array<cv::Point2f, 3> src_local, dst_local;
    std::array<cv::Point, 3> dst_int;
    for (std::size_t k = 0; k < 3; ++k) {
      // Measured from the clipped box, not from the triangle's own corner, because the crop and
      // the patch start there. Local coordinates may be negative when clipping cut something off.
      src_local[k] = src[k] - cv::Point2f(src_box.tl());
      dst_local[k] = dst[k] - cv::Point2f(dst_box.tl());
      dst_int[k] = cv::Point(cvRound(dst_local[k].x), cvRound(dst_local[k].y));
    }
    const cv::Mat affine = cv::getAffineTransform(src_local.data(), dst_local.data());
    cv::Mat patch;
    // Warps just the triangle's box, which is far cheaper than the whole picture. Reflecting at
    // the border keeps samples that fall slightly outside the crop from turning black and showing
    // as seams.
    cv::warpAffine(context.reference(src_box), patch, affine, dst_box.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    triangle_mask.create(dst_box.size(), CV_8UC1);
    // Needed because create() keeps the old memory when the size is unchanged, and the previous
    // triangle would still be in it.
    triangle_mask.setTo(0);
    cv::fillConvexPoly(triangle_mask, dst_int.data(), 3, cv::Scalar(255), cv::LINE_8);
    // The fill includes the triangle's outline, so neighbours overlap along shared edges and leave
    // no gaps; the later one wins there.
    patch.copyTo(warped(dst_box), triangle_mask);
  }

  // The face outline: the convex hull of the landmarks, kept off the region's edge.
  std::vector<cv::Point> points, hull;
  for (const auto& p : landmarks.points) points.emplace_back(cvRound(p.x - shift.x), cvRound(p.y - shift.y));
  cv::convexHull(points, hull);
  cv::Mat mask(region.size(), CV_8UC1, cv::Scalar(0));
  cv::fillConvexPoly(mask, hull, cv::Scalar(255));
  // Pulls the mask about two pixels inwards, away from the ragged rim of the warped face and the
  // black around it.
  cv::erode(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  // Erosion does not eat in from the matrix border, so a face cut off by the frame would still
  // touch it. Clearing a thin rim keeps the mask off the edge.
  cv::rectangle(mask, cv::Rect(0, 0, mask.cols, mask.rows), cv::Scalar(0), 3);
  const cv::Rect mask_box = cv::boundingRect(mask);
  if (mask_box.area() <= 0) return;

  // A view, not a copy: writing to `target` changes the frame itself. Its colours are measured
  // before anything is blended in.
  cv::Mat target = frame(region);
  match_colours(warped, mask, lab_stats(target, mask));
  try {
    cv::Mat blended;
    // seamlessClone centres the mask's bounding box on this point, so it must be the middle of
    // that box; the middle of the region would shift the face. A box at x 20 and 101 wide gives
    // 70.
    const cv::Point centre(mask_box.x + mask_box.width / 2, mask_box.y + mask_box.height / 2);
    cv::seamlessClone(warped, target, mask, centre, blended, cv::NORMAL_CLONE);
    // Size and type match, so copyTo writes through the view into the frame instead of allocating
    // new memory.
    blended.copyTo(target);
  } catch (const cv::Exception&) {
    // Cloning refuses some masks near the border; a feathered blend still shows the face.
    feather_blend(warped, mask, target);
  }
}

}  // namespace mirelvanta::engine::detail
