#include "virtual_camera/linux/v4l2_ops.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace mirelvanta {

namespace {

// A signal can interrupt an ioctl, which shows as EINTR, so the call is repeated with the same
// argument. Any other failure leaves errno set for the caller to read.
int ioctl_retrying(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

// A fixed-size, possibly unterminated driver string.
template <std::size_t N>
std::string bounded_text(const __u8 (&bytes)[N]) {
  const auto* begin = reinterpret_cast<const char*>(bytes);
  return std::string(begin, ::strnlen(begin, N));
}

class SystemV4l2Ops final : public V4l2Ops {
 public:
  std::expected<UniqueFd, int> open_node(const std::filesystem::path& node) override {
    const int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }

  std::expected<V4l2Capabilities, int> query_capabilities(int fd) override {
    v4l2_capability capability{};
    if (ioctl_retrying(fd, VIDIOC_QUERYCAP, &capability) < 0) return std::unexpected(errno);
    // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone, while capabilities
    // covers the whole device and may list functions of its other nodes.
    const std::uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    return V4l2Capabilities{bounded_text(capability.driver), bounded_text(capability.card), caps};
  }

  std::expected<V4l2PixFormat, int> set_output_format(int fd, const V4l2PixFormat& wanted) override {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = wanted.width;
    format.fmt.pix.height = wanted.height;
    format.fmt.pix.pixelformat = wanted.pixelformat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = wanted.bytesperline;
    format.fmt.pix.sizeimage = wanted.sizeimage;
    format.fmt.pix.colorspace = wanted.colorspace;
    format.fmt.pix.ycbcr_enc = wanted.ycbcr_enc;
    format.fmt.pix.quantization = wanted.quantization;
    format.fmt.pix.xfer_func = wanted.xfer_func;
    if (ioctl_retrying(fd, VIDIOC_S_FMT, &format) < 0) return std::unexpected(errno);
    return V4l2PixFormat{format.fmt.pix.width,     format.fmt.pix.height,       format.fmt.pix.pixelformat,
                         format.fmt.pix.bytesperline, format.fmt.pix.sizeimage, format.fmt.pix.colorspace,
                         format.fmt.pix.ycbcr_enc,  format.fmt.pix.quantization, format.fmt.pix.xfer_func};
  }

  std::expected<void, int> set_output_frame_rate(int fd, std::uint32_t fps) override {
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // V4L2 takes a time per frame, not a rate: 30 fps is sent as 1/30 second.
    parameters.parm.output.timeperframe.numerator = 1;
    parameters.parm.output.timeperframe.denominator = fps;
    if (ioctl_retrying(fd, VIDIOC_S_PARM, &parameters) < 0) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

std::shared_ptr<V4l2Ops> system_v4l2_ops() { return std::make_shared<SystemV4l2Ops>(); }

std::string fourcc_text(std::uint32_t fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // The first character sits in the lowest byte: 0x56595559 yields 0x59, 0x55, 0x59, 0x56, which
    // is "YUYV".
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    // Bytes from 0x80 up are negative where char is signed and above 0x7E where it is not, so
    // either way they count as unprintable.
    if (c < 0x20 || c > 0x7E) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex = "0x";
      // One unprintable byte drops the text gathered so far; the whole value is written as eight
      // digits, highest first, so 1 gives "0x00000001".
      for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(fourcc >> shift) & 0xF];
      return hex;
    }
    text += c;
  }
  return text;
}

}  // namespace mirelvanta
