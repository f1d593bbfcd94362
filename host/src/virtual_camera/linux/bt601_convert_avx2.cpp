// Built with -mavx2; called only on processors that have it. Intrinsics and file-local functions only,
// so that no AVX2 copy of a shared inline function can leak into the rest of the program.

#include <immintrin.h>

#include "virtual_camera/linux/bt601_convert.hpp"

namespace mirelvanta::bt601_kernels {

namespace {

// A (Cb weight, Cr weight) word pair for _mm256_madd_epi16 over (Cb, Cr) word pairs.
__m256i weights(std::int32_t blue, std::int32_t red) {
  return _mm256_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(red)) << 16) |
                                                     static_cast<std::uint16_t>(blue)));
}

// The reference's (w_b Cb + w_r Cr + 2^13) >> 14, for the four blocks of each half's (Cb, Cr) pairs.
__m256i weighted(__m256i pairs, __m256i w) {
  const __m256i half = _mm256_set1_epi32(1 << (kShift - 1));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, w), half), kShift);
}

__m256i clamp_words(__m256i v, short low, short high) {
  return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_set1_epi16(low)), _mm256_set1_epi16(high));
}

// 32 lumas of one row, each 2x2 block's correction added to its two pixels.
void correct_luma(std::uint8_t* row, __m256i change) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  // unpack works within each 128-bit half: the low unpack holds pixels 0-7 and 16-23, whose blocks
  // are 0-3 and 8-11, exactly the low unpack of the block-ordered changes with themselves.
  const __m256i low = clamp_words(_mm256_add_epi16(_mm256_unpacklo_epi8(y, zero), _mm256_unpacklo_epi16(change, change)), 16, 235);
  const __m256i high = clamp_words(_mm256_add_epi16(_mm256_unpackhi_epi8(y, zero), _mm256_unpackhi_epi16(change, change)), 16, 235);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_packus_epi16(low, high));
}

}  // namespace

void recode_row_pair_avx2(std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i offset = _mm256_set1_epi16(128);
  const __m256i to_luma = weights(kLumaFromBlue, kLumaFromRed);
  const __m256i to_blue = weights(kBlueFromBlue, kBlueFromRed);
  const __m256i to_red = weights(kRedFromBlue, kRedFromRed);
  std::size_t bx = 0;
  for (; bx + 16 <= blocks; bx += 16) {
    const __m256i chroma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uv + bx * 2));
    // (Cb - 128, Cr - 128) word pairs: blocks 0-3 and 8-11, then 4-7 and 12-15.
    const __m256i low = _mm256_sub_epi16(_mm256_unpacklo_epi8(chroma, zero), offset);
    const __m256i high = _mm256_sub_epi16(_mm256_unpackhi_epi8(chroma, zero), offset);
    // packs_epi32 puts the blocks back in order: 0-7 in the low half, 8-15 in the high one.
    const __m256i change = _mm256_packs_epi32(weighted(low, to_luma), weighted(high, to_luma));
    const __m256i cb = clamp_words(_mm256_add_epi16(_mm256_packs_epi32(weighted(low, to_blue), weighted(high, to_blue)), offset), 16, 240);
    const __m256i cr = clamp_words(_mm256_add_epi16(_mm256_packs_epi32(weighted(low, to_red), weighted(high, to_red)), offset), 16, 240);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + bx * 2),
                        _mm256_packus_epi16(_mm256_unpacklo_epi16(cb, cr), _mm256_unpackhi_epi16(cb, cr)));
    correct_luma(y_top + bx * 2, change);
    correct_luma(y_bottom + bx * 2, change);
  }
  recode_row_pair(y_top + bx * 2, y_bottom + bx * 2, uv + bx * 2, static_cast<std::uint32_t>(blocks - bx));
}

}  // namespace mirelvanta::bt601_kernels
