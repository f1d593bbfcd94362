#pragma once

// Internal to the conversion: the integer constants and the row-pair kernels. The AVX2 and AVX-512
// kernels live in their own files compiled for those instruction sets and are only called after a
// processor check.

#include <algorithm>
#include <cstdint>
#include <span>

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
// AVX-512 F, BW, VNNI and VBMI. The first forms each pixel's weighted sum with 16-bit multiply-adds like
// the AVX2 kernel, the second with 8-bit ones and exact correction terms; the same bytes either way,
// and the first is the faster one.
void convert_row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                             std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks);
void convert_row_pair_avx512_bytes(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                   std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks);
#endif

using RowPairKernel = decltype(&convert_row_pair);

struct KernelChoice {
  const char* name;
  RowPairKernel kernel;
  bool supported;  // this processor runs it
};
// Every kernel built in, fastest first, each with whether it can run here; the plain loop is last.
std::span<const KernelChoice> kernels();

// The whole picture through `kernel`, row pair by row pair (sizes already checked).
void convert_rows(RowPairKernel kernel, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out);

}  // namespace mirelvanta::convert_kernels
