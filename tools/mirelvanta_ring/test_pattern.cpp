/*
 * Computes each pixel from its position and the frame number alone, so the same number gives the
 * same picture. rgba must hold width * height * 4 bytes, and width must be at least 2 because the
 * ramp divides by width - 1.
 */
#include "test_pattern.hpp"

namespace mirelvanta::ring_tool {

void draw_test_pattern(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                       std::uint64_t frame) {
  static constexpr std::uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const std::uint64_t shift = frame * 8;
  // The ramp takes the lowest eighth: for 720 rows it starts at row 630.
  const std::uint32_t ramp_top = height - height / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = rgba.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = row + std::size_t{x} * 4;
      if (y < ramp_top) {
        // The modulo comes first and keeps the index within 0 to 7. At width 1280 the second bar
        // starts at x = 160 in frame 0 and at x = 152 in frame 1.
        const auto& bar = kBars[(x + shift) % width * 8 / width];
        pixel[0] = bar[0];
        pixel[1] = bar[1];
        pixel[2] = bar[2];
      } else {
        const auto grey = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / (width - 1));
        pixel[0] = pixel[1] = pixel[2] = grey;
      }
      pixel[3] = 255;
    }
  }
}

}  // namespace mirelvanta::ring_tool
