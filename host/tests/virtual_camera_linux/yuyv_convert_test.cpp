/*
 * Checks the conversion of NV12 pictures to YUYV through two functions of one signature, the fast
 * one and the reference. The parameterized tests put each through a small picture with its bytes
 * written out and through calls that must be refused. The last test compares the two on random
 * pictures; a mistake shared by both would pass there, so it leans on the written-out bytes.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "virtual_camera/linux/yuyv_convert.hpp"

namespace mirelvanta {
namespace {

using Converter = decltype(&nv12_to_yuyv);

class YuyvPaths : public ::testing::TestWithParam<Converter> {};

TEST_P(YuyvPaths, SmallPictureIsShuffledExactly) {
  // 4 x 4: luma 0x10.., chroma rows (U V U V) A0 B0 A1 B1 and C0 D0 C1 D1.
  std::vector<std::uint8_t> nv12;
  for (std::uint8_t y = 0; y < 16; ++y) nv12.push_back(static_cast<std::uint8_t>(0x10 + y));
  nv12.insert(nv12.end(), {0xA0, 0xB0, 0xA1, 0xB1, 0xC0, 0xD0, 0xC1, 0xD1});
  const std::vector<std::uint8_t> expected = {
      0x10, 0xA0, 0x11, 0xB0, 0x12, 0xA1, 0x13, 0xB1,  // row 0: first chroma row
      0x14, 0xA0, 0x15, 0xB0, 0x16, 0xA1, 0x17, 0xB1,  // row 1: the same chroma row again
      0x18, 0xC0, 0x19, 0xD0, 0x1A, 0xC1, 0x1B, 0xD1,  // row 2: second chroma row
      0x1C, 0xC0, 0x1D, 0xD0, 0x1E, 0xC1, 0x1F, 0xD1,
  };
  // 4 x 4 pixels at 2 bytes each make 32. The fill 0xEE is not among the expected bytes, so a
  // position left unwritten fails the comparison.
  std::vector<std::uint8_t> out(32, 0xEE);
  ASSERT_TRUE(GetParam()(nv12, 4, 4, out));
  EXPECT_EQ(out, expected);
}

TEST_P(YuyvPaths, ErrorsLeaveTheOutputUntouched) {
  struct Case {
    std::uint32_t width, height;
    std::size_t nv12_bytes, out_bytes;
    const char* message;
  };
  // Each row breaks one rule only: 3 x 4 comes with its matching 18 and 24 bytes, so just the odd
  // width can be refused. A 4 x 4 picture needs 16 + 8 = 24 bytes in and 32 out.
  const Case cases[] = {
      {0, 4, 0, 0, "frame dimensions must be non-zero and even"},
      {3, 4, 18, 24, "frame dimensions must be non-zero and even"},
      {4, 3, 18, 24, "frame dimensions must be non-zero and even"},
      {4, 4, 23, 32, "expected 24 NV12 bytes, got 23"},
      {4, 4, 24, 31, "expected 32 YUYV bytes, got 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<std::uint8_t> nv12(c.nv12_bytes, 0x55);
    std::vector<std::uint8_t> out(c.out_bytes, 0xEE);
    const auto result = GetParam()(nv12, c.width, c.height, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), VirtualCameraError::invalid_frame(c.message));
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.out_bytes, 0xEE));
  }
}

INSTANTIATE_TEST_SUITE_P(Both, YuyvPaths, ::testing::Values(&nv12_to_yuyv, &nv12_to_yuyv_reference));

TEST(YuyvConvert, FastPathMatchesTheReferenceOnRandomPictures) {
  // The fixed seed makes failures repeatable; one generator runs through all sizes, so reordering
  // them changes their pictures.
  std::mt19937 rng(7);
  // Widths below, at and past one vector, and the camera's own size.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2}, {14, 2}, {16, 4}, {18, 6}, {34, 8},
                                                           {62, 10}, {1280, 720}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    std::vector<std::uint8_t> nv12(std::size_t{width} * height * 3 / 2);
    for (auto& byte : nv12) byte = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> fast(yuyv_frame_bytes(width, height)), reference(fast.size());
    ASSERT_TRUE(nv12_to_yuyv(nv12, width, height, fast));
    ASSERT_TRUE(nv12_to_yuyv_reference(nv12, width, height, reference));
    ASSERT_EQ(fast, reference);
  }
}

}  // namespace
}  // namespace mirelvanta
