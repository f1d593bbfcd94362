#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "frame_ring/virtual_camera_error.hpp"
#include "virtual_camera/linux/conversion_support.hpp"

namespace mirelvanta {

// Re-encodes an NV12 picture from BT.709 to BT.601 YCbCr, both limited range, in place: what the
// Linux outputs send to consumers that take a format without a colour matrix as BT.601. Each 2x2
// block's chroma goes through one integer 2x2 matrix, and its four lumas get the same correction from
// that chroma (both encodings give white the same luma); luma stays within 16..235 and chroma within
// 16..240, so black, white and greys are unchanged. On failure the picture is untouched.
std::expected<void, VirtualCameraError> nv12_bt709_to_bt601(std::span<std::uint8_t> nv12, std::uint32_t width,
                                                            std::uint32_t height);

// The plain per-block reference the fast path is tested against; same checks, same bytes.
std::expected<void, VirtualCameraError> nv12_bt709_to_bt601_reference(std::span<std::uint8_t> nv12,
                                                                      std::uint32_t width, std::uint32_t height);

namespace bt601_kernels {

// Q14 weights of (Cb - 128, Cr - 128) in BT.709 for the BT.601 luma correction and the new Cb and Cr,
// from the two encodings' matrices with limited range's 219/224 luma-to-chroma scale.
inline constexpr int kShift = 14;
inline constexpr std::int32_t kLumaFromBlue = 1627, kLumaFromRed = 3141;
inline constexpr std::int32_t kBlueFromBlue = 16218, kBlueFromRed = -1813;
inline constexpr std::int32_t kRedFromBlue = -1187, kRedFromRed = 16112;

// One pair of picture rows and the chroma row they share, `blocks` 2x2 blocks, in place.
void recode_row_pair(std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks);
#if defined(__x86_64__)
void recode_row_pair_avx2(std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks);
#endif

using RowPairKernel = decltype(&recode_row_pair);
using KernelChoice = conversion::KernelChoice<RowPairKernel>;
// Every kernel built in, fastest first; the plain loop is last.
std::span<const KernelChoice> kernels();
// The whole picture through `kernel` (sizes already checked).
void recode_rows(RowPairKernel kernel, std::uint8_t* nv12, std::uint32_t width, std::uint32_t height);

}  // namespace bt601_kernels

}  // namespace mirelvanta
