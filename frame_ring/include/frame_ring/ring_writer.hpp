#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "frame_ring/video_format.hpp"
#include "frame_ring/virtual_camera_error.hpp"

namespace mirelvanta {

// One published frame. The writer drops its reference to `bytes` when publish returns.
struct RingFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint64_t timestamp_ns = 0;
  VideoFormat format;
};

// The host's side of the frame ring: maps the file read-write and publishes frames into its slots.
// Not thread-safe; the virtual camera service serialises every call.
class RingWriter {
 public:
  explicit RingWriter(std::filesystem::path path);
  ~RingWriter();
  RingWriter(RingWriter&&) noexcept;
  RingWriter& operator=(RingWriter&&) noexcept;
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // Creates, sizes and maps the file and initialises the header. On failure the previous state stays.
  std::expected<void, VirtualCameraError> start(const VideoFormat& format);
  // Writes the frame into the next slot.
  std::expected<void, VirtualCameraError> publish(RingFrame frame);
  // Marks the ring as holding no frame, then unmaps and closes. Never fails.
  void stop();

  bool started() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Started;
  std::filesystem::path path_;
  std::unique_ptr<Started> started_;
};

}  // namespace mirelvanta
