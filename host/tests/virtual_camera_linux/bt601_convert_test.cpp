#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "virtual_camera/convert.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"

namespace mirelvanta {
namespace {

using Rgb = std::array<int, 3>;
using Ycc = std::array<int, 3>;

// One colour's 2x2 picture in the ring's NV12 (the host's own BT.709 conversion), as Y, Cb, Cr.
std::vector<std::uint8_t> ring_block(const Rgb& rgb) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {std::uint8_t(rgb[0]), std::uint8_t(rgb[1]), std::uint8_t(rgb[2]), 255});
  std::vector<std::uint8_t> nv12(6);
  EXPECT_TRUE(rgba_to_nv12(rgba, 2, 2, nv12));
  return nv12;
}

// What a BT.601 limited-range decoder shows for (Y, Cb, Cr), rounded and clipped.
Rgb decode_601(int y, int cb, int cr) {
  const double l = (y - 16) / 219.0, pb = (cb - 128) / 224.0, pr = (cr - 128) / 224.0;
  const double r = l + 1.402 * pr, b = l + 1.772 * pb;
  const double g = (l - 0.299 * r - 0.114 * b) / 0.587;
  auto code = [](double v) { return std::clamp(static_cast<int>(std::lround(v * 255)), 0, 255); };
  return {code(r), code(g), code(b)};
}

struct Colour {
  const char* name;
  Rgb rgb;
  Ycc bt601;  // the exact bytes sent
};
// The bars the consumer tests publish, saturated primaries, skin tones and the neutral extremes.
const Colour kColours[] = {
    {"red bar", {200, 40, 40}, {92, 103, 198}},
    {"green bar", {40, 180, 60}, {122, 96, 75}},
    {"blue bar", {40, 60, 200}, {76, 192, 110}},
    {"yellow bar", {230, 200, 40}, {180, 54, 153}},
    {"grey bar", {128, 128, 128}, {126, 128, 128}},
    {"issue's magenta", {200, 40, 120}, {99, 139, 193}},
    {"red", {255, 0, 0}, {81, 90, 240}},
    {"green", {0, 255, 0}, {144, 53, 34}},
    {"blue", {0, 0, 255}, {40, 240, 109}},
    {"light skin", {233, 188, 160}, {185, 109, 150}},
    {"medium skin", {198, 134, 98}, {144, 102, 158}},
    {"dark skin", {110, 68, 48}, {82, 113, 148}},
    {"black", {0, 0, 0}, {16, 128, 128}},
    {"white", {255, 255, 255}, {235, 128, 128}},
};

TEST(Bt601Convert, RingColoursBecomeTheirBt601Bytes) {
  for (auto convert : {&nv12_bt709_to_bt601, &nv12_bt709_to_bt601_reference}) {
    for (const Colour& c : kColours) {
      SCOPED_TRACE(c.name);
      auto nv12 = ring_block(c.rgb);
      ASSERT_TRUE(convert(nv12, 2, 2));
      for (int i = 0; i < 4; ++i) EXPECT_EQ(nv12[i], nv12[0]);
      const Ycc sent{nv12[0], nv12[4], nv12[5]};
      EXPECT_EQ(sent, c.bt601);
      // And a BT.601 decoder shows the published colour within the two conversions' rounding.
      const Rgb shown = decode_601(sent[0], sent[1], sent[2]);
      for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(shown[k] - c.rgb[k]), 2) << "channel " << k;
    }
  }
}

TEST(Bt601Convert, EveryKernelMatchesTheReference) {
  std::mt19937 rng(11);
  // Widths below, at and past one vector (16 blocks), and the camera's own size.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2}, {30, 2}, {32, 4}, {34, 6}, {66, 8},
                                                           {94, 10}, {1280, 720}};
  for (const auto& choice : bt601_kernels::kernels()) {
    if (!choice.supported) continue;
    SCOPED_TRACE(choice.name);
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(testing::Message() << width << "x" << height);
      // Any byte, the extremes included, so that every clamp is reached.
      std::vector<std::uint8_t> reference(std::size_t{width} * height * 3 / 2);
      for (auto& byte : reference) byte = static_cast<std::uint8_t>(rng());
      reference[std::size_t{width} * height] = 0;
      reference.back() = 255;
      auto fast = reference;
      bt601_kernels::recode_rows(choice.kernel, fast.data(), width, height);
      ASSERT_TRUE(nv12_bt709_to_bt601_reference(reference, width, height));
      ASSERT_EQ(fast, reference);
    }
  }
}

TEST(Bt601Convert, NeutralAndOutOfRangeValuesStayLimited) {
  // Luma keeps 16..235 and chroma 16..240 whatever the input; neutral chroma leaves luma alone.
  std::vector<std::uint8_t> nv12 = {0, 255, 16, 235, 128, 128};
  ASSERT_TRUE(nv12_bt709_to_bt601(nv12, 2, 2));
  EXPECT_EQ(nv12, (std::vector<std::uint8_t>{16, 235, 16, 235, 128, 128}));
  for (const auto& extreme : {std::array<std::uint8_t, 2>{0, 0}, {255, 255}, {0, 255}, {255, 0}}) {
    std::vector<std::uint8_t> block = {16, 16, 235, 235, extreme[0], extreme[1]};
    ASSERT_TRUE(nv12_bt709_to_bt601(block, 2, 2));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(block[i] >= 16 && block[i] <= 235) << int{block[i]};
    for (int i = 4; i < 6; ++i) EXPECT_TRUE(block[i] >= 16 && block[i] <= 240) << int{block[i]};
  }
}

TEST(Bt601Convert, ErrorsLeaveThePictureUntouched) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    const char* message;
  };
  const Case cases[] = {
      {0, 4, 0, "frame dimensions must be non-zero and even"},
      {3, 4, 18, "frame dimensions must be non-zero and even"},
      {4, 3, 18, "frame dimensions must be non-zero and even"},
      {4, 4, 23, "expected 24 NV12 bytes, got 23"},
      {4, 4, 25, "expected 24 NV12 bytes, got 25"},
  };
  for (auto convert : {&nv12_bt709_to_bt601, &nv12_bt709_to_bt601_reference}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      std::vector<std::uint8_t> nv12(c.bytes, 0x55);
      const auto result = convert(nv12, c.width, c.height);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), VirtualCameraError::invalid_frame(c.message));
      EXPECT_EQ(nv12, std::vector<std::uint8_t>(c.bytes, 0x55));
    }
  }
}

}  // namespace
}  // namespace mirelvanta
