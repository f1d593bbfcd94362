#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirelvanta {

enum class PixelFormat : std::uint32_t { Nv12 = 0, Bgra8 = 1 };

struct VideoFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  PixelFormat pixel_format = PixelFormat::Nv12;

  friend bool operator==(const VideoFormat&, const VideoFormat&) = default;

  // Bytes of one frame: width x height x 3 / 2 for NV12, width x height x 4 for BGRA.
  std::uint64_t frame_bytes() const;
};

// The one format the virtual camera speaks.
inline constexpr VideoFormat kCameraFormat{1280, 720, 30, PixelFormat::Nv12};

std::string debug_string(PixelFormat format);
// "VideoFormat { width: 1280, height: 720, fps: 30, pixel_format: Nv12 }"
std::string debug_string(const VideoFormat& format);
// "None" or "Some(VideoFormat { ... })"
std::string debug_string(const std::optional<VideoFormat>& format);

}  // namespace mirelvanta
