/*
 * Checks the NV12 to RGBx decoders in three ways. Known colours go through the host's RGBA to NV12
 * conversion and back, and must match a fixed table for both the public decoder and the reference
 * one. The row kernels are then compared byte for byte with the reference on seeded random
 * pictures, so the reference stands as the measure for the faster code. Last, bad sizes must give
 * an exact error and leave the output buffer alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "virtual_camera/convert.hpp"
#include "virtual_camera/linux/rgbx_convert.hpp"

namespace mirelvanta {
namespace {

using Rgb = std::array<int, 3>;

// One colour's 2x2 picture through the host's own RGBA to NV12 conversion, decoded back.
Rgb round_trip(const Rgb& rgb, decltype(&nv12_bt709_to_rgbx) decode) {
  std::vector<std::uint8_t> rgba;
  // The fourth byte goes in as 0 and is expected back as 255, so the decoder has to write it
  // itself.
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {std::uint8_t(rgb[0]), std::uint8_t(rgb[1]), std::uint8_t(rgb[2]), 0});
  // A 2x2 NV12 picture is 4 luma bytes and one pair of chroma bytes, 6 in total; RGBx needs 4
  // bytes for each of 4 pixels, 16 in total.
  std::vector<std::uint8_t> nv12(6), rgbx(16);
  EXPECT_TRUE(rgba_to_nv12(rgba, 2, 2, nv12));
  EXPECT_TRUE(decode(nv12, 2, 2, rgbx));
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rgbx[4 * i + c], rgbx[c]) << "pixel " << i;
  }
  EXPECT_EQ(rgbx[3], 255);
  return {rgbx[0], rgbx[1], rgbx[2]};
}

TEST(RgbxConvert, RingColoursComeBackAsPublished) {
  struct Case {
    const char* name;
    Rgb published, shown;
  };
  // The consumer tests' bars, saturated primaries, skin tones and the neutral extremes.
  const Case cases[] = {
      {"red bar", {200, 40, 40}, {200, 41, 39}},        {"green bar", {40, 180, 60}, {39, 180, 58}},
      {"blue bar", {40, 60, 200}, {40, 59, 198}},       {"yellow bar", {230, 200, 40}, {230, 199, 40}},
      {"grey bar", {128, 128, 128}, {128, 128, 128}},   {"issue's magenta", {200, 40, 120}, {199, 39, 119}},
      {"red", {255, 0, 0}, {254, 0, 0}},                {"green", {0, 255, 0}, {0, 255, 0}},
      {"blue", {0, 0, 255}, {0, 0, 254}},               {"light skin", {233, 188, 160}, {232, 187, 159}},
      {"medium skin", {198, 134, 98}, {198, 135, 97}},  {"dark skin", {110, 68, 48}, {109, 67, 47}},
      {"black", {0, 0, 0}, {0, 0, 0}},                  {"white", {255, 255, 255}, {255, 255, 255}},
  };
  for (auto decode : {&nv12_bt709_to_rgbx, &nv12_bt709_to_rgbx_reference}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Rgb shown = round_trip(c.published, decode);
      EXPECT_EQ(shown, c.shown);
      // The table pins exact values, while this bounds the loss itself: the blue bar's 200 comes
      // back as 198, just inside the limit of 2.
      for (int k = 0; k < 3; ++k) EXPECT_LE(std::abs(shown[k] - c.published[k]), 2) << "channel " << k;
    }
  }
}

TEST(RgbxConvert, EveryKernelMatchesTheReference) {
  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(13);
  // Widths below, at and past one vector (16 pixels), and the camera's own size.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2}, {14, 2}, {16, 4}, {18, 6}, {34, 8},
                                                           {62, 10}, {1280, 720}};
  for (const auto& choice : rgbx_kernels::kernels()) {
    if (!choice.supported) continue;
    SCOPED_TRACE(choice.name);
    for (const auto& [width, height] : sizes) {
      SCOPED_TRACE(testing::Message() << width << "x" << height);
      // Any byte, the extremes included, so that every clamp is reached.
      std::vector<std::uint8_t> nv12(std::size_t{width} * height * 3 / 2);
      for (auto& byte : nv12) byte = static_cast<std::uint8_t>(rng());
      nv12[0] = 255;
      // Offset width * height is the first chroma byte, right after the luma plane.
      nv12[std::size_t{width} * height] = 0;
      nv12.back() = 255;
      // The two buffers start with different fills, 0xEE and 0, so a byte that neither decoder
      // writes still shows as a difference.
      std::vector<std::uint8_t> fast(rgbx_frame_bytes(width, height), 0xEE), reference(fast.size());
      rgbx_kernels::decode_rows(choice.kernel, nv12.data(), width, height, fast.data());
      ASSERT_TRUE(nv12_bt709_to_rgbx_reference(nv12, width, height, reference));
      ASSERT_EQ(fast, reference);
    }
  }
}

TEST(RgbxConvert, ErrorsLeaveTheOutputUntouched) {
  struct Case {
    std::uint32_t width, height;
    std::size_t nv12_bytes, out_bytes;
    const char* message;
  };
  // The first two cases have buffer sizes that fit their dimensions (3 * 4 * 3 / 2 = 18), so only
  // the dimension rule can refuse them. The last two are one byte short each.
  const Case cases[] = {
      {0, 4, 0, 0, "frame dimensions must be non-zero and even"},
      {3, 4, 18, 48, "frame dimensions must be non-zero and even"},
      {4, 4, 23, 64, "expected 24 NV12 bytes, got 23"},
      {4, 4, 24, 63, "expected 64 RGBx bytes, got 63"},
  };
  for (auto decode : {&nv12_bt709_to_rgbx, &nv12_bt709_to_rgbx_reference}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      const std::vector<std::uint8_t> nv12(c.nv12_bytes, 0x55);
      std::vector<std::uint8_t> out(c.out_bytes, 0xEE);
      const auto result = decode(nv12, c.width, c.height, out);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), VirtualCameraError::invalid_frame(c.message));
      EXPECT_EQ(out, std::vector<std::uint8_t>(c.out_bytes, 0xEE));
    }
  }
}

}  // namespace
}  // namespace mirelvanta
