#pragma once

// What the Linux outputs' picture conversions share: the checks of their sizes, and the choice of the
// fastest row kernel this processor runs.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "frame_ring/virtual_camera_error.hpp"

namespace mirelvanta::conversion {

// Even, non-zero dimensions and exactly one NV12 picture of them.
inline std::expected<void, VirtualCameraError> check_nv12(std::size_t nv12_size, std::uint32_t width,
                                                          std::uint32_t height) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(VirtualCameraError::invalid_frame("frame dimensions must be non-zero and even"));
  }
  const std::uint64_t bytes = std::uint64_t{width} * height * 3 / 2;
  if (nv12_size != bytes) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(bytes) +
                                                             " NV12 bytes, got " + std::to_string(nv12_size)));
  }
  return {};
}

// An output of exactly `bytes` bytes of `format`.
inline std::expected<void, VirtualCameraError> check_output(std::size_t size, std::uint64_t bytes, const char* format) {
  if (size != bytes) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(bytes) + " " + format +
                                                             " bytes, got " + std::to_string(size)));
  }
  return {};
}

template <class Kernel>
struct KernelChoice {
  const char* name;
  Kernel kernel;
  bool supported;  // this processor runs it
};

// The first of `choices` (fastest first, the plain loop last) that this processor runs.
template <class Kernel>
Kernel first_supported(std::span<const KernelChoice<Kernel>> choices, Kernel plain) {
  for (const auto& choice : choices) {
    if (choice.supported) return choice.kernel;
  }
  return plain;
}

}  // namespace mirelvanta::conversion
