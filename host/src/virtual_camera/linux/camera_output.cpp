#include "virtual_camera/linux/camera_output.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logging/log.hpp"
#include "frame_ring/video_format.hpp"
#include "virtual_camera/linux/yuyv_convert.hpp"

namespace mirelvanta {

const std::string_view kNoLoopbackDeviceMessage =
    "no v4l2loopback device labelled \"Mirelvanta Camera\" was found; install the Debian package "
    "v4l2loopback-dkms, then create the device with: sudo modprobe v4l2loopback "
    "card_label=\"Mirelvanta Camera\" exclusive_caps=1";

VirtualCameraError system_error(std::string_view label, int error) {
  if (error == EACCES || error == EPERM) {
    return VirtualCameraError::permission_denied(std::string{label} + ": " + std::strerror(error));
  }
  return VirtualCameraError::backend(label, std::strerror(error));
}

namespace {

// YUYV, not NV12: Chromium shows an NV12 loopback device as a grey box, while YUYV works in Chromium,
// Firefox, OBS and every V4L2 consumer. The bridge re-encodes the ring's NV12 in BT.601 limited range,
// what V4L2 consumers take YUYV for, and shuffles it; the format says so for those that look. SMPTE
// 170M rather than Rec. 709 with a 601 encoding: consumers that read only the colorspace take it for the
// 601 matrix; the primaries differ slightly and no consumer converts them.
V4l2PixFormat camera_pixel_format() {
  const std::uint32_t width = kCameraFormat.width, height = kCameraFormat.height;
  return V4l2PixFormat{width,
                       height,
                       V4L2_PIX_FMT_YUYV,
                       width * 2,
                       static_cast<std::uint32_t>(yuyv_frame_bytes(width, height)),
                       V4L2_COLORSPACE_SMPTE170M,
                       V4L2_YCBCR_ENC_601,
                       V4L2_QUANTIZATION_LIM_RANGE,
                       V4L2_XFER_FUNC_709};
}

std::string format_text(const V4l2PixFormat& format) {
  return std::to_string(format.width) + "x" + std::to_string(format.height) + " " + fourcc_text(format.pixelformat);
}

enum class DeviceCheck { Confirmed, OtherDriver };

// Opens a device node, confirms that it is a v4l2loopback device and sets the output format.
std::expected<std::pair<UniqueFd, DeviceCheck>, VirtualCameraError> open_loopback(V4l2Ops& v4l2,
                                                                                   const std::filesystem::path& node,
                                                                                   std::string* driver) {
  const std::string path = log::quoted(node.string());
  auto fd = v4l2.open_node(node);
  if (!fd) return std::unexpected(system_error("open camera device " + path, fd.error()));
  auto capabilities = v4l2.query_capabilities(fd->get());
  if (!capabilities) return std::unexpected(system_error("query camera device " + path, capabilities.error()));
  if (capabilities->driver != kLoopbackDriver) {
    if (driver) *driver = capabilities->driver;
    return std::pair{UniqueFd{}, DeviceCheck::OtherDriver};
  }
  const V4l2PixFormat wanted = camera_pixel_format();
  auto settled = v4l2.set_output_format(fd->get(), wanted);
  if (!settled) return std::unexpected(system_error("set camera format on " + path, settled.error()));
  if (settled->width != wanted.width || settled->height != wanted.height ||
      settled->pixelformat != wanted.pixelformat || settled->sizeimage != wanted.sizeimage) {
    // Another program holds the device with its own format (v4l2loopback keeps it while it streams).
    return std::unexpected(VirtualCameraError::backend("set camera format on " + path,
                                                       "the device keeps " + format_text(*settled) +
                                                           " instead of " + format_text(wanted)));
  }
  if (auto rate = v4l2.set_output_frame_rate(fd->get(), kCameraFormat.fps); !rate) {
    // Consumers then assume the device's default rate; the pictures themselves are unaffected.
    log::warn(kLinuxCameraLogTarget, "Camera frame rate not set on " + path + ": " + std::strerror(rate.error()));
  }
  return std::pair{std::move(*fd), DeviceCheck::Confirmed};
}

// Every labelled device is tried in turn: one that cannot be used (held by another program, no
// permission, a stale node) is logged and the next is tried. With none usable, the first failure is
// the answer, since it names the device the user most likely meant. A running camera's reopen retries
// (`quiet`) log nothing: the bridge logs the outage once.
std::expected<CameraOutput, VirtualCameraError> open_discovered(const CameraOutputConfig& config, bool quiet) {
  std::optional<VirtualCameraError> first_failure;
  for (const auto& node : find_labelled_devices(config.roots, kCameraLabel)) {
    auto opened = open_loopback(*config.v4l2, node, nullptr);
    if (!opened) {
      if (!quiet) {
        log::warn(kLinuxCameraLogTarget, "Camera device " + log::quoted(node.string()) +
                                             " cannot be used, trying the next: " + debug_string(opened.error()));
      }
      if (!first_failure) first_failure = opened.error();
      continue;
    }
    // A device of another driver that happens to carry the label is not ours.
    if (opened->second == DeviceCheck::OtherDriver) continue;
    return CameraOutput{OutputKind::LoopbackDevice, node, std::move(opened->first)};
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return std::unexpected(VirtualCameraError::backend(std::string{kNoLoopbackDeviceMessage}));
}

VirtualCameraError missing_override_error(const std::filesystem::path& path) {
  return VirtualCameraError::backend(
      "camera output " + log::quoted(path.string()),
      "No such file or directory; " + std::string{kCameraDeviceVariable} +
          " must name an existing device node, FIFO or regular file; to pipe the frames to another program, "
          "create a FIFO first: mkfifo " + log::quoted(path.string()));
}

std::string_view kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::LoopbackDevice: return "a device node";
    case OutputKind::Fifo: return "a FIFO";
    case OutputKind::File: return "a regular file";
  }
  return "a device node";
}

std::expected<CameraOutput, VirtualCameraError> open_override(const CameraOutputConfig& config,
                                                              const std::filesystem::path& path,
                                                              std::optional<OutputKind> reopen_as) {
  const std::string text = log::quoted(path.string());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    // Never created here: a mistyped path would otherwise become a file that fills the disk.
    if (error == ENOENT && !reopen_as) return std::unexpected(missing_override_error(path));
    return std::unexpected(system_error("camera output " + text, error));
  }
  if (reopen_as) {
    const OutputKind now = S_ISCHR(info.st_mode)    ? OutputKind::LoopbackDevice
                           : S_ISFIFO(info.st_mode) ? OutputKind::Fifo
                                                    : OutputKind::File;
    if (now != *reopen_as || !(S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode))) {
      return std::unexpected(VirtualCameraError::backend("camera output " + text,
                                                         "no longer " + std::string{kind_name(*reopen_as)}));
    }
  }

  if (S_ISCHR(info.st_mode)) {
    std::string driver;
    auto opened = open_loopback(*config.v4l2, path, &driver);
    if (!opened) return std::unexpected(opened.error());
    if (opened->second == DeviceCheck::OtherDriver) {
      return std::unexpected(VirtualCameraError::backend(
          "camera device " + text, "driver is \"" + driver + "\", not \"" + std::string{kLoopbackDriver} + "\""));
    }
    return CameraOutput{OutputKind::LoopbackDevice, path, std::move(opened->first)};
  }

  if (S_ISFIFO(info.st_mode)) {
    // Non-blocking: without a reader this fails with ENXIO at once instead of waiting for one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return CameraOutput{OutputKind::Fifo, path, UniqueFd(fd)};
    if (errno == ENXIO) return CameraOutput{OutputKind::Fifo, path, UniqueFd{}};
    return std::unexpected(system_error("open camera output " + text, errno));
  }

  if (S_ISREG(info.st_mode)) {
    // Frames are appended, so an existing file keeps what it holds; without O_CREAT a file removed
    // since the stat is not made again. O_NONBLOCK only matters if a FIFO was put in the file's place
    // since the stat: the open then cannot wait for a reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error("open camera output " + text, errno));
    return CameraOutput{OutputKind::File, path, UniqueFd(fd)};
  }

  return std::unexpected(VirtualCameraError::backend("camera output " + text,
                                                     "not a device node, FIFO or regular file"));
}

}  // namespace

std::expected<CameraOutput, VirtualCameraError> open_camera_output(const CameraOutputConfig& config,
                                                                   std::optional<OutputKind> reopen_as) {
  if (config.override_path) return open_override(config, *config.override_path, reopen_as);
  return open_discovered(config, reopen_as.has_value());
}

bool camera_output_present(const CameraOutputConfig& config) {
  if (config.override_path) {
    std::error_code error;
    return std::filesystem::exists(*config.override_path, error);
  }
  std::error_code error;
  for (const auto& node : find_labelled_devices(config.roots, kCameraLabel)) {
    if (std::filesystem::exists(node, error)) return true;
  }
  return false;
}

WriteResult write_frame(int fd, std::span<const std::uint8_t> frame, int wake_fd) {
  std::size_t done = 0;
  bool error_reported = false;
  while (done < frame.size()) {
    const ssize_t written = ::write(fd, frame.data() + done, frame.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written == 0) return {WriteOutcome::Failed, EIO};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {WriteOutcome::Failed, errno};
    // An output that reported an error and still cannot take bytes is broken, not busy.
    if (error_reported) return {WriteOutcome::Failed, EIO};
    // Full pipe: wait until the reader makes room or we are told to stop.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return {WriteOutcome::Failed, errno};
    if (ready > 0 && (fds[1].revents & POLLIN)) return {WriteOutcome::Stopped, 0};
    if (fds[0].revents & POLLNVAL) return {WriteOutcome::Failed, EBADF};
    // POLLERR on a FIFO whose reader left: the next write reports EPIPE.
    error_reported = (fds[0].revents & (POLLERR | POLLHUP)) != 0;
  }
  return {WriteOutcome::Written, 0};
}

}  // namespace mirelvanta
