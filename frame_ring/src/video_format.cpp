/*
 * Computes how many bytes one frame occupies and renders formats as debug text. The optional form
 * wraps the VideoFormat form, which in turn embeds the PixelFormat form.
 */
#include "frame_ring/video_format.hpp"

#include <string>

namespace mirelvanta {

std::uint64_t VideoFormat::frame_bytes() const {
  // Width is widened first, so the product is formed in 64 bits. At 1280x720 that is 921600
  // pixels: 1382400 bytes for Nv12, 3686400 otherwise.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return pixel_format == PixelFormat::Nv12 ? pixels * 3 / 2 : pixels * 4;
}

std::string debug_string(PixelFormat format) {
  switch (format) {
    case PixelFormat::Nv12: return "Nv12";
    case PixelFormat::Bgra8: return "Bgra8";
  }
  // Reached when the value matches no enumerator, such as one cast from a raw integer.
  return "PixelFormat(" + std::to_string(static_cast<std::uint32_t>(format)) + ")";
}

std::string debug_string(const VideoFormat& format) {
  return "VideoFormat { width: " + std::to_string(format.width) + ", height: " + std::to_string(format.height) +
         ", fps: " + std::to_string(format.fps) + ", pixel_format: " + debug_string(format.pixel_format) + " }";
}

std::string debug_string(const std::optional<VideoFormat>& format) {
  return format ? "Some(" + debug_string(*format) + ")" : "None";
}

}  // namespace mirelvanta
