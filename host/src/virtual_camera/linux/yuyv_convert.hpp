#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "frame_ring/virtual_camera_error.hpp"

namespace mirelvanta {

// Bytes of a packed YUYV (4:2:2) picture: two bytes per pixel.
constexpr std::uint64_t yuyv_frame_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 2;
}

// NV12 to packed YUYV (Y0 U Y1 V). Luma is copied; each NV12 chroma row serves the two picture rows it
// covers, so the result is an exact byte shuffle with no rounding. On failure `out` is untouched.
std::expected<void, VirtualCameraError> nv12_to_yuyv(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                                     std::uint32_t height, std::span<std::uint8_t> out);

// The plain per-pixel reference the fast path is tested against; same checks, same bytes.
std::expected<void, VirtualCameraError> nv12_to_yuyv_reference(std::span<const std::uint8_t> nv12,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::span<std::uint8_t> out);

}  // namespace mirelvanta
