/*
 * Checks RGBA to NV12 conversion at two levels. The public fast function and the reference first
 * face the same literal results and refusals, which anchors the reference. It then serves as the
 * oracle for the fast function and for each kernel run directly, so a kernel the dispatch would
 * not choose is still compared. Outputs must agree byte for byte, without tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "virtual_camera/convert.hpp"
#include "virtual_camera/convert_kernels.hpp"

namespace mirelvanta {
namespace {

using Converter = decltype(&rgba_to_nv12);

// An input colour and the bytes expected for it: one luma value and one chroma pair.
struct Solid {
  std::uint8_t r, g, b, y, u, v;
};

class ConvertPaths : public ::testing::TestWithParam<Converter> {};

std::vector<std::uint8_t> solid_picture(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                        std::uint8_t b, std::uint8_t a = 255) {
  // Widening the width first makes the whole product std::size_t, so it cannot wrap at 32 bits.
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = a;
  }
  return rgba;
}

TEST_P(ConvertPaths, SingleColourPicturesMatchTheTable) {
  // Luma runs from 16 for black to 235 for white, and colours with equal channels have both chroma
  // values at 128.
  const Solid table[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 62, 102, 240},      {0, 255, 0, 172, 41, 26},  {0, 0, 255, 31, 240, 117},
      {255, 255, 0, 219, 16, 138},
  };
  for (const Solid& c : table) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    // 34 x 6 reaches every tail of a vectorised row as well as whole vectors.
    const std::uint32_t w = 34, h = 6;
    const auto rgba = solid_picture(w, h, c.r, c.g, c.b);
    // 34 x 6 needs 306 bytes: 204 of luma, then 51 U,V pairs. The fill value 170 occurs in no
    // expected column, so a byte left unwritten fails.
    std::vector<std::uint8_t> out(w * h * 3 / 2, 0xAA);
    ASSERT_TRUE(GetParam()(rgba, w, h, out));
    for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << "luma " << i;
    // Chroma follows the luma plane as interleaved pairs, one for each 2 x 2 block, hence the step
    // of two.
    for (std::size_t i = w * h; i < out.size(); i += 2) {
      ASSERT_EQ(out[i], c.u) << "U " << i;
      ASSERT_EQ(out[i + 1], c.v) << "V " << i;
    }
  }
}

TEST_P(ConvertPaths, ChromaSumsRoundTowardZero) {
  // red, blue / green, white: both sums are -1, and -1 / 4 is 0, not -1.
  const std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255, 255, 255, 255, 255};
  // Four luma bytes in row order, then one U and one V. Measured from 128, U sums to -26 + 112 -
  // 87 + 0 = -1 and V to 112 - 11 - 102 + 0 = -1. Rounding down would turn both 128s into 127.
  std::vector<std::uint8_t> out(6);
  ASSERT_TRUE(GetParam()(rgba, 2, 2, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{62, 31, 172, 235, 128, 128}));
}

TEST_P(ConvertPaths, AlphaIsIgnored) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgba(64 * 8 * 4);
  for (auto& byte : rgba) byte = static_cast<std::uint8_t>(rng());
  auto transparent = rgba;
  // Alpha is the fourth byte of a pixel, so only offsets 3, 7, 11 and so on are changed.
  for (std::size_t i = 3; i < transparent.size(); i += 4) transparent[i] = 0;
  std::vector<std::uint8_t> a(64 * 8 * 3 / 2), b(a.size());
  ASSERT_TRUE(GetParam()(rgba, 64, 8, a));
  ASSERT_TRUE(GetParam()(transparent, 64, 8, b));
  EXPECT_EQ(a, b);
}

struct BadSize {
  std::uint32_t width, height;
  std::size_t rgba_bytes, nv12_bytes;
  const char* message;
};

TEST_P(ConvertPaths, RejectsBadSizesInOrderAndLeavesOutputUntouched) {
  // Dimensions are judged before lengths: the 1281-wide case also has a wrong RGBA length, yet
  // must report the dimensions. The 2 x 3 case has matching lengths, so only its odd height can be
  // refused. Lengths must match exactly, as 7 output bytes are refused where 6 are needed.
  const BadSize cases[] = {
      {1280, 720, 3686399, 1382400, "expected 3686400 RGBA bytes, got 3686399"},
      {1281, 720, 3686399, 1382400, "frame dimensions must be non-zero and even"},
      {0, 720, 0, 0, "frame dimensions must be non-zero and even"},
      {1280, 0, 0, 0, "frame dimensions must be non-zero and even"},
      {2, 3, 24, 9, "frame dimensions must be non-zero and even"},
      {1280, 720, 3686400, 1382399, "expected 1382400 NV12 bytes, got 1382399"},
      {2, 2, 16, 7, "expected 6 NV12 bytes, got 7"},
  };
  for (const BadSize& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::uint8_t> rgba(c.rgba_bytes, 1), out(c.nv12_bytes, 0x5A);
    const auto result = GetParam()(rgba, c.width, c.height, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), VirtualCameraError::invalid_frame(c.message));
    // Cases with a zero dimension have an empty output, for which this check holds trivially.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto byte) { return byte == 0x5A; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvertPaths, ::testing::Values(&rgba_to_nv12, &rgba_to_nv12_reference));

TEST(Convert, FastPathIsBitExactOnRandomPictures) {
  std::mt19937 rng(42);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {2, 2}, {6, 4}, {62, 10}, {130, 2}};
  for (auto [w, h] : sizes) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (auto& byte : rgba) byte = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> fast(std::size_t{w} * h * 3 / 2), reference(fast.size());
    ASSERT_TRUE(rgba_to_nv12(rgba, w, h, fast));
    ASSERT_TRUE(rgba_to_nv12_reference(rgba, w, h, reference));
    ASSERT_EQ(fast, reference) << w << "x" << h;
  }
}

// Every kernel built in, whichever the dispatch picks on this processor, against the reference.
class ConvertKernels : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The test parameter is an index into the kernel list, not a kernel itself.
  const convert_kernels::KernelChoice& choice() const { return convert_kernels::kernels()[GetParam()]; }

  // convert_rows receives pointers without buffer lengths, so callers here must supply even
  // dimensions and w * h * 4 input bytes. The output is sized to match.
  std::vector<std::uint8_t> convert(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) const {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2, 0xAA);
    convert_kernels::convert_rows(choice().kernel, rgba.data(), w, h, out.data());
    return out;
  }
  static std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
    // EXPECT is needed because a fatal ASSERT returns without a value, which a function returning
    // a vector cannot do.
    EXPECT_TRUE(rgba_to_nv12_reference(rgba, w, h, out));
    return out;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so unsupported instructions are not
    // executed.
    if (!choice().supported) GTEST_SKIP() << "this processor cannot run the " << choice().name << " kernel";
  }
};

TEST_P(ConvertKernels, SingleColoursMatchTheReference) {
  const std::uint8_t colours[][3] = {{255, 255, 255}, {0, 0, 0},     {128, 128, 128}, {255, 0, 0}, {0, 255, 0},
                                     {0, 0, 255},     {255, 255, 0}, {0, 255, 255},   {255, 0, 255}, {1, 254, 3}};
  for (const auto& c : colours) {
    // 130 pixels: two whole 64-pixel steps, then a tail.
    const auto rgba = solid_picture(130, 4, c[0], c[1], c[2]);
    ASSERT_EQ(convert(rgba, 130, 4), reference(rgba, 130, 4)) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
  }
}

TEST_P(ConvertKernels, RandomPicturesOfEveryTailMatchTheReference) {
  // The seed depends only on the kernel's index, so a failing picture comes back on the next run.
  std::mt19937 rng(GetParam() + 11);
  // Widths around the 64- and 16-pixel steps; the last pictures use only extreme bytes, which drive
  // the chroma sums to their limits.
  const std::uint32_t widths[] = {2, 4, 14, 16, 18, 30, 62, 64, 66, 96, 126, 128, 130, 142, 190, 254, 1280};
  const std::uint8_t extremes[] = {0, 1, 127, 128, 254, 255};
  for (bool extreme : {false, true}) {
    for (std::uint32_t w : widths) {
      const std::uint32_t h = 6;
      std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
      for (auto& byte : rgba) byte = extreme ? extremes[rng() % 6] : static_cast<std::uint8_t>(rng());
      ASSERT_EQ(convert(rgba, w, h), reference(rgba, w, h)) << w << "x" << h << (extreme ? " extreme" : "");
    }
  }
}

TEST_P(ConvertKernels, EveryColourMatchesTheReference) {
  // All 2^24 colours once, in a 4096 x 4096 picture: every luma and every contribution is met, in
  // blocks that mix neighbouring colours.
  const std::uint32_t w = 4096, h = 4096;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t colour = 0; colour < (1u << 24); ++colour) {
    // The pixel index is the colour itself: 0x010203 becomes 1, 2, 3 at row 16, column 515.
    // Horizontal neighbours in a block differ by 1 in blue, vertical ones by 16 in green.
    rgba[std::size_t{colour} * 4] = static_cast<std::uint8_t>(colour >> 16);
    rgba[std::size_t{colour} * 4 + 1] = static_cast<std::uint8_t>(colour >> 8);
    rgba[std::size_t{colour} * 4 + 2] = static_cast<std::uint8_t>(colour);
    // Alpha varies from pixel to pixel, so a kernel that let it leak into the sums would differ
    // from the reference.
    rgba[std::size_t{colour} * 4 + 3] = static_cast<std::uint8_t>(colour * 7);
  }
  ASSERT_TRUE(convert(rgba, w, h) == reference(rgba, w, h));
}

// The end of the range is exclusive, so the indices stop at the last kernel.
INSTANTIATE_TEST_SUITE_P(Kernels, ConvertKernels, ::testing::Range<std::size_t>(0, convert_kernels::kernels().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name = convert_kernels::kernels()[param.param].name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so hyphens must go.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace mirelvanta
