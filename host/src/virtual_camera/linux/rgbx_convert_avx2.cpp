// Built with -mavx2; called only on processors that have it. Intrinsics and file-local functions only,
// so that no AVX2 copy of a shared inline function can leak into the rest of the program.

#include <immintrin.h>

#include "virtual_camera/linux/rgbx_convert.hpp"

namespace mirelvanta::rgbx_kernels {

namespace {

__m256i weights(std::int32_t first, std::int32_t second) {
  return _mm256_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(second)) << 16) |
                                                     static_cast<std::uint16_t>(first)));
}

// The reference's sums for 16 pixels, shifted: word pairs (a, b) of pixels 0-3 and 8-11 in `low`, 4-7 and
// 12-15 in `high` (unpack's order), multiply-added with `w`, plus `extra`, then packed back in pixel order.
__m256i channel(__m256i a, __m256i b, __m256i w, __m256i extra_low, __m256i extra_high) {
  const __m256i half = _mm256_set1_epi32(1 << (kShift - 1));
  const __m256i low = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w), extra_low), half);
  const __m256i high = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w), extra_high), half);
  const __m256i words = _mm256_packs_epi32(_mm256_srai_epi32(low, kShift), _mm256_srai_epi32(high, kShift));
  return _mm256_min_epi16(_mm256_max_epi16(words, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

}  // namespace

void decode_row_avx2(const std::uint8_t* luma, const std::uint8_t* uv, std::uint8_t* out, std::uint32_t width) {
  const __m128i blue_of_pixel = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
  const __m128i red_of_pixel = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i chroma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
    const __m256i y = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x))), _mm256_set1_epi16(16));
    const __m256i cb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(chroma, blue_of_pixel)), _mm256_set1_epi16(128));
    const __m256i cr = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_shuffle_epi8(chroma, red_of_pixel)), _mm256_set1_epi16(128));
    const __m256i red = channel(y, cr, weights(kLuma, kRedFromRed), zero, zero);
    // Green has three terms: its red-difference part is a second multiply-add, added before the shift.
    const __m256i green_from_red = weights(kGreenFromRed, 0);
    const __m256i green = channel(y, cb, weights(kLuma, kGreenFromBlue),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(cr, zero), green_from_red),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(cr, zero), green_from_red));
    const __m256i blue = channel(y, cb, weights(kLuma, kBlueFromBlue), zero, zero);
    const __m256i red_green = _mm256_or_si256(red, _mm256_slli_epi16(green, 8));
    const __m256i blue_x = _mm256_or_si256(blue, _mm256_set1_epi16(static_cast<short>(0xFF00)));
    // Pixels 0-3 and 8-11, then 4-7 and 12-15, as R G B x.
    const __m256i low = _mm256_unpacklo_epi16(red_green, blue_x);
    const __m256i high = _mm256_unpackhi_epi16(red_green, blue_x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32), _mm256_permute2x128_si256(low, high, 0x31));
  }
  decode_row(luma + x, uv + x, out + 4 * x, static_cast<std::uint32_t>(width - x));
}

}  // namespace mirelvanta::rgbx_kernels
