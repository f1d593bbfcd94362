// Built with AVX-512 (F, BW, VNNI, VBMI); called only on processors that have them. Like the AVX2 kernel it
// uses intrinsics and file-local functions only, so no AVX-512 copy of a shared inline function can
// leak into the rest of the program.

// GCC 12's AVX-512 headers start some results from _mm512_undefined_epi32(), which -O3 reports as
// possibly uninitialised and a ThreadSanitizer build as uninitialised (GCC bug 105593); the values
// are all fully written.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "virtual_camera/convert_kernels.hpp"

namespace mirelvanta::convert_kernels {

namespace {

// How the weighted sum S = 13933 R + 46871 G + 4732 B of a pixel is formed (both exact):
// - words: (R, B) and a duplicated (G, G) word pair through two 16-bit multiply-adds, 46871 G as
//   32767 G + 14104 G since 46871 does not fit a signed word;
// - bytes: each weight split into two base-256 digits, S = 256 x (54 R + 183 G + 18 B) +
//   (109 R + 23 G + 124 B), each part one 8-bit multiply-add. Its byte operand is signed, so the
//   pixel bytes go in as p - 128 (an xor) and the accumulator starts at 128 x the digits' sum.
enum class Luma { words, bytes };

template <Luma method>
__m512i weighted_sum(__m512i pixels) {
  if constexpr (method == Luma::words) {
    const __m512i duplicate_green =
        _mm512_broadcast_i32x4(_mm_setr_epi8(1, -1, 1, -1, 5, -1, 5, -1, 9, -1, 9, -1, 13, -1, 13, -1));
    static_assert(32767 + 14104 == kGreenWeight);
    const __m512i red_blue = _mm512_and_si512(pixels, _mm512_set1_epi32(0x00FF00FF));
    const __m512i green = _mm512_shuffle_epi8(pixels, duplicate_green);
    return _mm512_dpwssd_epi32(_mm512_madd_epi16(red_blue, _mm512_set1_epi32((kBlueWeight << 16) | kRedWeight)),
                               green, _mm512_set1_epi32((14104 << 16) | 32767));
  } else {
    static_assert(54 * 256 + 109 == kRedWeight && 183 * 256 + 23 == kGreenWeight && 18 * 256 + 124 == kBlueWeight);
    const __m512i centred = _mm512_xor_si512(pixels, _mm512_set1_epi32(static_cast<int>(0x80808080u)));
    // Digits as unsigned bytes R, G, B, A (alpha weighs nothing).
    const __m512i high = _mm512_dpbusd_epi32(_mm512_set1_epi32(128 * (54 + 183 + 18)),
                                             _mm512_set1_epi32((18 << 16) | (183 << 8) | 54), centred);
    const __m512i low = _mm512_dpbusd_epi32(_mm512_set1_epi32(128 * (109 + 23 + 124)),
                                            _mm512_set1_epi32((124 << 16) | (23 << 8) | 109), centred);
    return _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
  }
}

struct Row {
  __m512i luma;       // 64 limited-range luma bytes in pixel order
  __m512i chroma[4];  // per 16 pixels, one dword each: (red, blue) difference contributions as words
};

// Limited luma by full-range luma L, (L x 219 + 127) / 255 + 16, looked up 64 at a time.
struct LumaTable {
  alignas(64) std::uint8_t bytes[256];
  constexpr LumaTable() : bytes{} {
    for (int l = 0; l < 256; ++l) bytes[l] = static_cast<std::uint8_t>((l * 219 + 127) / 255 + 16);
  }
};
constexpr LumaTable kLumaTable;

// Exactly the reference's integer arithmetic, 64 pixels at a time. Per pixel, L = S >> 16 is byte 2
// of S (S < 2^24), and:
// - limited luma comes from the table, 128 entries per two-register byte permute;
// - ((B - L) x 31034) >> 16 is the signed high half of the word product; for red, 36563 =
//   65536 - 28973, so ((R - L) x 36563) >> 16 is the high half of (R - L) x -28973, plus (R - L).
template <Luma method>
Row convert_row(const std::uint8_t* pixels) {
  const __m512i duplicate_luma =
      _mm512_broadcast_i32x4(_mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15));
  const __m512i difference_weights =
      _mm512_set1_epi32((kBlueDifference << 16) | static_cast<std::uint16_t>(kRedDifference - 65536));
  Row row{};
  __m512i sums[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const __m512i p = _mm512_loadu_si512(pixels + 64 * i);
    sums[i] = weighted_sum<method>(p);
    // (R - L, B - L) words.
    const __m512i difference = _mm512_sub_epi16(_mm512_and_si512(p, _mm512_set1_epi32(0x00FF00FF)),
                                                _mm512_shuffle_epi8(sums[i], duplicate_luma));
    const __m512i product = _mm512_mulhi_epi16(difference, difference_weights);
    row.chroma[i] = _mm512_mask_add_epi16(product, 0x55555555, product, difference);
  }
  // Byte 2 of each sum, in pixel order: 32 from each pair of registers.
  const __m512i third_bytes = _mm512_set_epi8(
      126, 122, 118, 114, 110, 106, 102, 98, 94, 90, 86, 82, 78, 74, 70, 66, 62, 58, 54, 50, 46, 42, 38, 34, 30, 26, 22,
      18, 14, 10, 6, 2, 126, 122, 118, 114, 110, 106, 102, 98, 94, 90, 86, 82, 78, 74, 70, 66, 62, 58, 54, 50, 46, 42,
      38, 34, 30, 26, 22, 18, 14, 10, 6, 2);
  const __m512i luma = _mm512_shuffle_i64x2(_mm512_permutex2var_epi8(sums[0], third_bytes, sums[1]),
                                            _mm512_permutex2var_epi8(sums[2], third_bytes, sums[3]), 0x44);
  const __m512i* table = reinterpret_cast<const __m512i*>(kLumaTable.bytes);
  const __m512i low = _mm512_permutex2var_epi8(_mm512_load_si512(table), luma, _mm512_load_si512(table + 1));
  const __m512i high = _mm512_permutex2var_epi8(_mm512_load_si512(table + 2), luma, _mm512_load_si512(table + 3));
  row.luma = _mm512_mask_blend_epi8(_mm512_movepi8_mask(luma), low, high);
  return row;
}

// Sixteen blocks' (red, blue) sums as word pairs from two registers of pixels of both rows.
__m512i block_sums(__m512i upper_a, __m512i lower_a, __m512i upper_b, __m512i lower_b) {
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  // Contributions stay within +-121, so a block's sum fits a word.
  const __m512i a = _mm512_add_epi16(upper_a, lower_a);
  const __m512i b = _mm512_add_epi16(upper_b, lower_b);
  const __m512i sums =
      _mm512_add_epi16(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
  // Blue's sum first: U, V.
  const __m512i blue_red = _mm512_rol_epi32(sums, 16);
  // Divided by 4 toward zero: negative sums get 3 added before the arithmetic shift.
  const __m512i biased = _mm512_mask_add_epi16(blue_red, _mm512_movepi16_mask(blue_red), blue_red, _mm512_set1_epi16(3));
  return _mm512_srai_epi16(biased, 2);
}

// Thirty-two blocks' chroma, offset, limited to 16..240 and stored as U, V pairs.
void store_chroma(std::uint8_t* destination, const Row& upper, const Row& lower) {
  const __m512i first = block_sums(upper.chroma[0], lower.chroma[0], upper.chroma[1], lower.chroma[1]);
  const __m512i second = block_sums(upper.chroma[2], lower.chroma[2], upper.chroma[3], lower.chroma[3]);
  // Quotients are within +-121: the signed pack keeps them, and xor 0x80 adds the offset 128.
  const __m512i offset = _mm512_xor_si512(_mm512_packs_epi16(first, second), _mm512_set1_epi8(static_cast<char>(0x80)));
  const __m512i limited = _mm512_min_epu8(_mm512_max_epu8(offset, _mm512_set1_epi8(16)),
                                          _mm512_set1_epi8(static_cast<char>(240)));
  const __m512i restore_order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  _mm512_storeu_si512(destination, _mm512_permutexvar_epi64(restore_order, limited));
}

template <Luma method>
void convert_pairs(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top, std::uint8_t* y_bottom,
                   std::uint8_t* uv, std::uint32_t blocks) {
  std::size_t bx = 0;
  for (; bx + 32 <= blocks; bx += 32) {
    const Row upper = convert_row<method>(top + bx * 8);
    const Row lower = convert_row<method>(bottom + bx * 8);
    _mm512_storeu_si512(y_top + bx * 2, upper.luma);
    _mm512_storeu_si512(y_bottom + bx * 2, lower.luma);
    store_chroma(uv + bx * 2, upper, lower);
  }
  // The tail in 8-block steps, then block by block.
  convert_row_pair_avx2(top + bx * 8, bottom + bx * 8, y_top + bx * 2, y_bottom + bx * 2, uv + bx * 2,
                        static_cast<std::uint32_t>(blocks - bx));
}

}  // namespace

void convert_row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                             std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks) {
  convert_pairs<Luma::words>(top, bottom, y_top, y_bottom, uv, blocks);
}

void convert_row_pair_avx512_bytes(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                   std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks) {
  convert_pairs<Luma::bytes>(top, bottom, y_top, y_bottom, uv, blocks);
}

}  // namespace mirelvanta::convert_kernels
