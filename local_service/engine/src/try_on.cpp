// tryOn: the clothing below the face (a box scaled from the face, narrowed to the colour that
// dominates the chest) takes the reference garment's dominant colour and its texture, keeping the
// clothing's own shading.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "internal.hpp"

namespace mirelvanta::engine::detail {

namespace {

// The mean Lab colour of the most common coarse colour bin of `lab` (CV_8UC3) within `mask`.
cv::Vec3f dominant_colour(const cv::Mat& lab, const cv::Mat& mask) {
  constexpr int kLBins = 4, kABins = 8, kBBins = 8;
  constexpr std::size_t kBins = std::size_t{kLBins} * kABins * kBBins;
  std::array<int, kBins> counts{};
  std::array<cv::Vec3d, kBins> sums{};
  for (int y = 0; y < lab.rows; ++y) {
    const auto* p = lab.ptr<cv::Vec3b>(y);
    const auto* m = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x) {
      if (m && !m[x]) continue;
      const int bin = (p[x][0] * kLBins / 256 * kABins + p[x][1] * kABins / 256) * kBBins + p[x][2] * kBBins / 256;
      ++counts[static_cast<std::size_t>(bin)];
      sums[static_cast<std::size_t>(bin)] += cv::Vec3d(p[x][0], p[x][1], p[x][2]);
    }
  }
  const auto best = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  if (counts[best] == 0) return {128, 128, 128};
  const cv::Vec3d mean = sums[best] / counts[best];
  return {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])};
}

}  // namespace

TryOnContext make_try_on(const cv::Mat& reference) {
  // The garment fills the middle of a garment picture; its edges are often background.
  const cv::Rect middle(reference.cols / 5, reference.rows / 5, std::max(1, reference.cols * 3 / 5),
                        std::max(1, reference.rows * 3 / 5));
  cv::Mat crop, lab;
  const double scale = std::min(1.0, 160.0 / std::max(middle.width, middle.height));
  cv::resize(reference(middle), crop, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::cvtColor(crop, lab, cv::COLOR_BGR2Lab);
  TryOnContext context;
  context.garment_lab = dominant_colour(lab, {});

  // Texture: the lightness detail of the middle, around its local mean, in a tile.
  cv::Mat lightness, blurred;
  cv::extractChannel(lab, lightness, 0);
  lightness.convertTo(lightness, CV_32F);
  cv::GaussianBlur(lightness, blurred, cv::Size(0, 0), 4.0);
  context.texture = lightness - blurred;
  cv::Scalar mean, stddev;
  cv::meanStdDev(lightness, mean, stddev);
  context.garment_l_std = static_cast<float>(stddev[0]);
  return context;
}

bool apply_try_on(const TryOnContext& context, const Landmarks& landmarks, cv::Mat& frame) {
  const cv::Rect2f face = landmarks.bounds();
  const float chin = landmarks.points[8].y;
  const float centre = (landmarks.points[0].x + landmarks.points[16].x) / 2;
  const float fw = std::max(face.width, 8.0f), fh = std::max(face.height, 8.0f);
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  const cv::Rect box =
      cv::Rect(cv::Rect2f(centre - 1.8f * fw, chin + 0.2f * fh, 3.6f * fw, 3.6f * fh)) & whole;
  if (box.width < 16 || box.height < 16) return false;

  // Half size for the segmentation; the mask is scaled back up and feathered.
  cv::Mat small, lab;
  cv::resize(frame(box), small, cv::Size(std::max(1, box.width / 2), std::max(1, box.height / 2)), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(5, 5), 0);
  cv::cvtColor(small, lab, cv::COLOR_BGR2Lab);

  // The clothing's colour: the commonest colour of the chest, the middle of the box's lower part.
  const cv::Rect chest = cv::Rect(lab.cols / 4, lab.rows / 4, lab.cols / 2, lab.rows * 3 / 4) & cv::Rect(0, 0, lab.cols, lab.rows);
  if (chest.area() <= 0) return false;
  const cv::Vec3f cloth = dominant_colour(lab(chest), {});

  cv::Mat mask(lab.size(), CV_8UC1);
  for (int y = 0; y < lab.rows; ++y) {
    const auto* p = lab.ptr<cv::Vec3b>(y);
    auto* m = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const cv::Vec3f pixel = p[x];
      const float dl = (pixel[0] - cloth[0]) / 60.0f, da = (pixel[1] - cloth[1]) / 14.0f,
                  db = (pixel[2] - cloth[2]) / 14.0f;
      m[x] = dl * dl + da * da + db * db <= 1.0f ? 255 : 0;
    }
  }
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, kernel);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
  if (static_cast<std::size_t>(cv::countNonZero(mask)) < mask.total() / 20) return false;
  cv::Mat alpha;
  cv::resize(mask, alpha, box.size(), 0, 0, cv::INTER_LINEAR);
  cv::GaussianBlur(alpha, alpha, cv::Size(0, 0), 2.0);

  // Recolour at full size: the garment's colour, the clothing's shading, the garment's texture.
  cv::Mat region = frame(box), region_lab;
  cv::cvtColor(region, region_lab, cv::COLOR_BGR2Lab);
  const float gain = std::clamp(context.garment_l_std / 40.0f + 0.5f, 0.5f, 1.2f);
  const float texture_scale = fw / 80.0f;  // texture in proportion to the person
  const int tile_w = context.texture.cols, tile_h = context.texture.rows;
  for (int y = 0; y < region_lab.rows; ++y) {
    auto* p = region_lab.ptr<cv::Vec3b>(y);
    const auto* a = alpha.ptr<std::uint8_t>(y);
    const int ty = static_cast<int>(static_cast<float>(y) / texture_scale) % tile_h;
    const float* t = context.texture.ptr<float>(ty);
    for (int x = 0; x < region_lab.cols; ++x) {
      if (!a[x]) continue;
      const int tx = static_cast<int>(static_cast<float>(x) / texture_scale) % tile_w;
      const cv::Vec3f pixel = p[x];
      const float l = context.garment_lab[0] + (pixel[0] - cloth[0]) * gain + t[tx];
      const float w = static_cast<float>(a[x]) / 255.0f;
      p[x][0] = cv::saturate_cast<std::uint8_t>(pixel[0] + w * (l - pixel[0]));
      p[x][1] = cv::saturate_cast<std::uint8_t>(pixel[1] + w * (context.garment_lab[1] - pixel[1]));
      p[x][2] = cv::saturate_cast<std::uint8_t>(pixel[2] + w * (context.garment_lab[2] - pixel[2]));
    }
  }
  // Only the masked pixels changed: convert back and copy them in.
  cv::Mat recoloured;
  cv::cvtColor(region_lab, recoloured, cv::COLOR_Lab2BGR);
  recoloured.copyTo(region, alpha);
  return true;
}

}  // namespace mirelvanta::engine::detail
