#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "frame_ring/virtual_camera_error.hpp"
#include "virtual_camera/linux/conversion_support.hpp"

namespace mirelvanta {

// Bytes of an RGBx picture: four per pixel, the fourth 255.
constexpr std::uint64_t rgbx_frame_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 4;
}

// The ring's NV12 (BT.709, limited range) decoded to full-range RGBx, each 2x2 block's chroma serving
// its four pixels, in integer arithmetic: what the PipeWire node sends to consumers that take RGB,
// which then show the colours with no matrix to guess. On failure `out` is untouched.
std::expected<void, VirtualCameraError> nv12_bt709_to_rgbx(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                                           std::uint32_t height, std::span<std::uint8_t> out);

// The plain per-pixel reference the fast path is tested against; same checks, same bytes.
std::expected<void, VirtualCameraError> nv12_bt709_to_rgbx_reference(std::span<const std::uint8_t> nv12,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::span<std::uint8_t> out);

namespace rgbx_kernels {

// Q13 weights: (Y - 16) x 255/219, and (Cb - 128), (Cr - 128) x 255/224 times BT.709's inverse matrix.
inline constexpr int kShift = 13;
inline constexpr std::int32_t kLuma = 9538;
inline constexpr std::int32_t kRedFromRed = 14686;
inline constexpr std::int32_t kGreenFromBlue = -1747, kGreenFromRed = -4366;
inline constexpr std::int32_t kBlueFromBlue = 17305;

// One picture row and the chroma row it uses, `width` pixels (even).
void decode_row(const std::uint8_t* luma, const std::uint8_t* uv, std::uint8_t* out, std::uint32_t width);
#if defined(__x86_64__)
void decode_row_avx2(const std::uint8_t* luma, const std::uint8_t* uv, std::uint8_t* out, std::uint32_t width);
#endif

using RowKernel = decltype(&decode_row);
using KernelChoice = conversion::KernelChoice<RowKernel>;
// Every kernel built in, fastest first; the plain loop is last.
std::span<const KernelChoice> kernels();
// The whole picture through `kernel` (sizes already checked).
void decode_rows(RowKernel kernel, const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* out);

}  // namespace rgbx_kernels

}  // namespace mirelvanta
