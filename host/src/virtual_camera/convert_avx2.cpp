// Built with -mavx2; called only on processors that have it. Uses intrinsics and file-local functions
// only, so that no AVX2 copy of a shared inline function can leak into the rest of the program.

#include <immintrin.h>

#include "virtual_camera/convert_kernels.hpp"

namespace mirelvanta::convert_kernels {

namespace {

struct Row {
  __m256i y;  // 16 luma values (words), in packed order
  __m256i u;  // 16 blue-difference contributions (words), in packed order
  __m256i v;  // 16 red-difference contributions (words), in packed order
};

// Exactly the reference's integer arithmetic, 16 pixels at a time:
// - luma: 13933 R + 4732 B from one multiply-add of the (R, B) word pair, and 46871 G as
//   32767 G + 14104 G from a second one over a duplicated (G, G) pair (46871 does not fit a signed word);
// - (L x 219 + 127) / 255 is the high half of x * 0x8081 shifted right by 7 (exact for x < 65536);
// - ((B - L) x 31034) >> 16 is the signed high half of the product; for red, 36563 = 65536 - 28973, so
//   ((R - L) x 36563) >> 16 is the high half of (R - L) x -28973, plus (R - L).
// "Packed order" is pixels 0-3, 8-11 in the low half and 4-7, 12-15 in the high half (packs_epi32's).
Row convert_row(const std::uint8_t* pixels) {
  const __m256i rb_mask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i duplicate_green = _mm256_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1, 1, -1,
                                                   1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1);
  // Four red words, then four blue words.
  const __m256i split_red_blue = _mm256_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, 2, -1, 6, -1, 10, -1, 14, -1, 0, -1,
                                                  4, -1, 8, -1, 12, -1, 2, -1, 6, -1, 10, -1, 14, -1);
  const __m256i red_blue_weights = _mm256_set1_epi32((kBlueWeight << 16) | kRedWeight);
  const __m256i green_weights = _mm256_set1_epi32((14104 << 16) | 32767);
  static_assert(32767 + 14104 == kGreenWeight);

  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + 32));
  const __m256i l_a = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(a, rb_mask), red_blue_weights),
                       _mm256_madd_epi16(_mm256_shuffle_epi8(a, duplicate_green), green_weights)),
      16);
  const __m256i l_b = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(b, rb_mask), red_blue_weights),
                       _mm256_madd_epi16(_mm256_shuffle_epi8(b, duplicate_green), green_weights)),
      16);
  const __m256i luma = _mm256_packs_epi32(l_a, l_b);
  const __m256i rb_words_a = _mm256_shuffle_epi8(a, split_red_blue);
  const __m256i rb_words_b = _mm256_shuffle_epi8(b, split_red_blue);
  const __m256i red = _mm256_unpacklo_epi64(rb_words_a, rb_words_b);
  const __m256i blue = _mm256_unpackhi_epi64(rb_words_a, rb_words_b);

  const __m256i scaled = _mm256_add_epi16(_mm256_mullo_epi16(luma, _mm256_set1_epi16(219)), _mm256_set1_epi16(127));
  const __m256i quotient =
      _mm256_srli_epi16(_mm256_mulhi_epu16(scaled, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
  const __m256i y = _mm256_add_epi16(quotient, _mm256_set1_epi16(16));
  const __m256i u = _mm256_mulhi_epi16(_mm256_sub_epi16(blue, luma), _mm256_set1_epi16(kBlueDifference));
  const __m256i red_difference = _mm256_sub_epi16(red, luma);
  const __m256i v = _mm256_add_epi16(
      _mm256_mulhi_epi16(red_difference, _mm256_set1_epi16(static_cast<short>(kRedDifference - 65536))),
      red_difference);
  return Row{y, u, v};
}

// Puts the 4-byte groups of the low 8 bytes of each half back in pixel order and stores 16 bytes.
void store_in_order(std::uint8_t* destination, __m256i bytes) {
  const __m256i restore_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                   _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, restore_order)));
}

void store_luma(std::uint8_t* destination, __m256i words) {
  store_in_order(destination, _mm256_packus_epi16(words, words));
}

// Eight blocks' chroma from the two rows' contributions: each block's four contributions summed, the
// sum divided by 4 toward zero, offset and limited, then stored as U, V pairs.
void store_chroma(std::uint8_t* destination, const Row& upper, const Row& lower) {
  const __m256i ones = _mm256_set1_epi16(1);
  // Contributions stay within +-121, so a block's sum fits a word once more.
  const __m256i u_sums = _mm256_madd_epi16(_mm256_add_epi16(upper.u, lower.u), ones);
  const __m256i v_sums = _mm256_madd_epi16(_mm256_add_epi16(upper.v, lower.v), ones);
  // Per half: four U words then four V words, for blocks (0, 1, 4, 5) and (2, 3, 6, 7).
  const __m256i sums = _mm256_packs_epi32(u_sums, v_sums);
  const __m256i bias = _mm256_and_si256(_mm256_srai_epi16(sums, 15), _mm256_set1_epi16(3));
  const __m256i value = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sums, bias), 2), _mm256_set1_epi16(128));
  const __m256i limited = _mm256_min_epi16(_mm256_max_epi16(value, _mm256_set1_epi16(16)), _mm256_set1_epi16(240));
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2,
                                              6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  store_in_order(destination, _mm256_shuffle_epi8(_mm256_packus_epi16(limited, limited), interleave));
}

}  // namespace

void convert_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                           std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks) {
  std::size_t bx = 0;
  for (; bx + 8 <= blocks; bx += 8) {
    const Row upper = convert_row(top + bx * 8);
    const Row lower = convert_row(bottom + bx * 8);
    store_luma(y_top + bx * 2, upper.y);
    store_luma(y_bottom + bx * 2, lower.y);
    store_chroma(uv + bx * 2, upper, lower);
  }
  convert_row_pair(top + bx * 8, bottom + bx * 8, y_top + bx * 2, y_bottom + bx * 2, uv + bx * 2,
                   static_cast<std::uint32_t>(blocks - bx));
}

}  // namespace mirelvanta::convert_kernels
