#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "frame_ring/virtual_camera_error.hpp"

namespace mirelvanta {

// RGBA (A ignored) to NV12 with BT.709 weights, limited range and 2x2-averaged chroma, in integer
// arithmetic only. On failure `out` is untouched.
std::expected<void, VirtualCameraError> rgba_to_nv12(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, std::span<std::uint8_t> out);

// The plain per-block reference the fast path is tested against; same checks, same bytes.
std::expected<void, VirtualCameraError> rgba_to_nv12_reference(std::span<const std::uint8_t> rgba,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::span<std::uint8_t> out);

}  // namespace mirelvanta
