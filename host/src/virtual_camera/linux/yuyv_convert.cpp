#include "virtual_camera/linux/yuyv_convert.hpp"

#include "virtual_camera/linux/conversion_support.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirelvanta {

namespace {

std::expected<void, VirtualCameraError> check(std::size_t nv12_size, std::uint32_t width, std::uint32_t height,
                                              std::size_t out_size) {
  if (auto ok = conversion::check_nv12(nv12_size, width, height); !ok) return ok;
  return conversion::check_output(out_size, yuyv_frame_bytes(width, height), "YUYV");
}

// A YUYV row is the byte interleave of a luma row and an NV12 chroma row (U0 V0 U1 V1 ...):
// Y0 U0 Y1 V0 Y2 U1 Y3 V1 ... SSE2 is part of x86-64, so no run-time dispatch is needed.
void interleave_row(const std::uint8_t* __restrict luma, const std::uint8_t* __restrict chroma,
                    std::uint8_t* __restrict out, std::uint32_t width) {
  std::size_t x = 0;
#if defined(__SSE2__)
  // A chroma row has as many bytes as a luma row, so x indexes both. Each round takes 16 bytes
  // from each and writes 32: the low halves interleaved first, then the high halves. The unaligned
  // loads and stores are needed because rows may start at any address.
  for (; x + 16 <= width; x += 16) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
    const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(y, uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(y, uv));
  }
#endif
  // Finishes what the 16-pixel steps left, or the whole row without SSE2. At width 1282 the steps
  // end at x = 1280 and two pixels remain.
  for (; x < width; ++x) {
    out[2 * x] = luma[x];
    out[2 * x + 1] = chroma[x];
  }
}

}  // namespace

std::expected<void, VirtualCameraError> nv12_to_yuyv_reference(std::span<const std::uint8_t> nv12,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::span<std::uint8_t> out) {
  if (auto ok = check(nv12.size(), width, height, out.size()); !ok) return ok;
  const std::size_t luma_size = std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; x += 2) {
      const std::size_t pixel = std::size_t{y} * width + x;
      // In a 4 x 4 picture, y = 3 and x = 2 give pixel 14 and pair 16 + 4 + 2 = 22, so U is byte
      // 22 and V byte 23, the last of the input.
      const std::size_t pair = luma_size + std::size_t{y / 2} * width + x;
      std::uint8_t* packed = out.data() + pixel * 2;
      packed[0] = nv12[pixel];
      packed[1] = nv12[pair];
      packed[2] = nv12[pixel + 1];
      packed[3] = nv12[pair + 1];
    }
  }
  return {};
}

std::expected<void, VirtualCameraError> nv12_to_yuyv(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                                     std::uint32_t height, std::span<std::uint8_t> out) {
  if (auto ok = check(nv12.size(), width, height, out.size()); !ok) return ok;
  const std::size_t luma_size = std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // The row routine takes its pointers as __restrict, so the output must not overlap the input.
    interleave_row(nv12.data() + std::size_t{y} * width, nv12.data() + luma_size + std::size_t{y / 2} * width,
                   out.data() + std::size_t{y} * width * 2, width);
  }
  return {};
}

}  // namespace mirelvanta
