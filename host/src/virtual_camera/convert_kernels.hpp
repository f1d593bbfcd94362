#pragma once

// Internal to the conversion: the integer constants and the row-pair kernels. The AVX2 kernel lives in
// its own file compiled with -mavx2 and is only called after a processor check.

#include <algorithm>
#include <cstdint>

namespace mirelvanta::convert_kernels {

inline constexpr std::int32_t kRedWeight = 13933;
inline constexpr std::int32_t kGreenWeight = 46871;
inline constexpr std::int32_t kBlueWeight = 4732;
inline constexpr std::int32_t kBlueDifference = 31034;
inline constexpr std::int32_t kRedDifference = 36563;
static_assert(kRedWeight + kGreenWeight + kBlueWeight == 65536);

// Converts `blocks` 2x2 blocks of one pair of RGBA rows into two luma rows and one chroma row.
void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                      std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks);
#if defined(__x86_64__)
void convert_row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                           std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks);
#endif

}  // namespace mirelvanta::convert_kernels
