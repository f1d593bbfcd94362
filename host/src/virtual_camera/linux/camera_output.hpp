#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "frame_ring/virtual_camera_error.hpp"
#include "virtual_camera/linux/camera_discovery.hpp"
#include "virtual_camera/linux/unique_fd.hpp"
#include "virtual_camera/linux/v4l2_ops.hpp"

namespace mirelvanta {

inline constexpr std::string_view kLinuxCameraLogTarget = "mirelvanta_app_lib::virtual_camera::linux";

// Overrides the discovery of the loopback device with a path: a device node, or a FIFO or regular file
// that receives raw YUYV frames (for ffmpeg, GStreamer or a test). The path must exist: it is never
// created.
inline constexpr std::string_view kCameraDeviceVariable = "MIRELVANTA_CAMERA_DEVICE";

// What a regular file receives from one running camera: 300 frames (ten seconds, 552960000 bytes),
// black ones included. A file is for a quick look at the output; a FIFO read by ffmpeg or GStreamer
// is the way to record, and it never fills a disk by itself.
inline constexpr std::uint64_t kFileFrameLimit = 300;

// The message of a missing loopback device: it tells the user exactly how to create one.
extern const std::string_view kNoLoopbackDeviceMessage;

// Where the camera's frames go: the loopback device labelled "Mirelvanta Camera", or the path that
// MIRELVANTA_CAMERA_DEVICE names (a device node is treated like a found device; a FIFO or regular file
// receives raw frames with no ioctl at all).
struct CameraOutputConfig {
  VideoDeviceRoots roots;
  std::optional<std::filesystem::path> override_path;
  std::shared_ptr<V4l2Ops> v4l2;
};

enum class OutputKind { LoopbackDevice, Fifo, File };

struct CameraOutput {
  OutputKind kind = OutputKind::LoopbackDevice;
  std::filesystem::path path;
  // Not valid for a FIFO that has no reader yet: nothing can be written until one comes.
  UniqueFd fd;
};

// Opens the output and, for a device, confirms the loopback driver and sets the picture format.
// Never blocks: FIFOs and devices are opened non-blocking. `reopen_as` is the kind a running camera
// had: a reopen never creates a file and never switches kinds (a removed FIFO does not come back as
// a regular file filling the disk).
std::expected<CameraOutput, VirtualCameraError> open_camera_output(const CameraOutputConfig& config,
                                                                   std::optional<OutputKind> reopen_as = std::nullopt);

// Whether the device (or the override path) exists, without opening anything.
bool camera_output_present(const CameraOutputConfig& config);

enum class WriteOutcome { Written, Stopped, Failed };
struct WriteResult {
  WriteOutcome outcome = WriteOutcome::Written;
  int error = 0;  // the errno when Failed
};

// Writes the whole frame, waiting for a slow reader as long as it takes, unless `wake_fd` becomes
// readable (Stopped; the frame may be cut short, which ends the stream anyway). A reader that went away
// answers Failed with EPIPE; the caller must have SIGPIPE blocked.
WriteResult write_frame(int fd, std::span<const std::uint8_t> frame, int wake_fd);

// "label: system error" for an errno, permissionDenied for EACCES and EPERM.
VirtualCameraError system_error(std::string_view label, int error);

}  // namespace mirelvanta
