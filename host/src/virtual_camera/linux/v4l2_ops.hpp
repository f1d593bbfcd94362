#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "virtual_camera/linux/unique_fd.hpp"

namespace mirelvanta {

// What VIDIOC_QUERYCAP answers that the camera cares about.
struct V4l2Capabilities {
  std::string driver;
  std::string card;
  std::uint32_t device_caps = 0;
};

// The single-planar picture format of the output side (struct v4l2_pix_format, the fields we set).
struct V4l2PixFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixelformat = 0;  // fourcc
  std::uint32_t bytesperline = 0;
  std::uint32_t sizeimage = 0;
  // What the bytes are, for consumers that look (enum v4l2_colorspace, v4l2_ycbcr_encoding, ...).
  std::uint32_t colorspace = 0;
  std::uint32_t ycbcr_enc = 0;
  std::uint32_t quantization = 0;
  std::uint32_t xfer_func = 0;

  friend bool operator==(const V4l2PixFormat&, const V4l2PixFormat&) = default;
};

// The few device-node operations the camera needs, so that tests can stand in for a kernel module that
// cannot be loaded here. Every failure is the errno of the failing call.
class V4l2Ops {
 public:
  virtual ~V4l2Ops() = default;
  // open(2) for writing, non-blocking and close-on-exec.
  virtual std::expected<UniqueFd, int> open_node(const std::filesystem::path& node) = 0;
  // VIDIOC_QUERYCAP.
  virtual std::expected<V4l2Capabilities, int> query_capabilities(int fd) = 0;
  // VIDIOC_S_FMT on V4L2_BUF_TYPE_VIDEO_OUTPUT; answers the format the driver settled on.
  virtual std::expected<V4l2PixFormat, int> set_output_format(int fd, const V4l2PixFormat& wanted) = 0;
  // VIDIOC_S_PARM on the output side: the time per frame as 1 / fps.
  virtual std::expected<void, int> set_output_frame_rate(int fd, std::uint32_t fps) = 0;
};

// The real ioctls.
std::shared_ptr<V4l2Ops> system_v4l2_ops();

// "YUYV" for a fourcc, "0x..." when it has unprintable bytes.
std::string fourcc_text(std::uint32_t fourcc);

}  // namespace mirelvanta
