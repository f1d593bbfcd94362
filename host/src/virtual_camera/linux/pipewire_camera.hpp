#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_camera/device_controller.hpp"

namespace mirelvanta {

// "Mirelvanta Camera" without a kernel module: a PipeWire node that desktops, browsers and
// GStreamer list as a camera.
inline constexpr std::string_view kPipeWireNodeName = "mirelvanta-camera";
inline constexpr std::string_view kPipeWireBridgeThreadName = "virtual-camera-pipewire";

// The pictures the node offers, in the order a consumer is offered them.
enum class PipeWirePixelFormat { Rgbx, Nv12, I420, Yuy2 };
std::string_view pixel_format_name(PipeWirePixelFormat format);
// The format that `name` ("RGBx", "NV12", "I420" or "YUY2", in any case) stands for.
std::optional<PipeWirePixelFormat> parse_pixel_format_name(std::string_view name);
// Bytes of one 1280x720 picture and of its first plane's row.
std::uint32_t pipewire_frame_bytes(PipeWirePixelFormat format);
std::uint32_t pipewire_frame_stride(PipeWirePixelFormat format);

struct PipeWireCameraOptions {
  std::filesystem::path ring_path;
  // Consumers disagree on YUV without asking the node (docs/linux-camera.md, "Colours"): GStreamer and
  // WebKitGTK take 720p YUV for BT.709, Chromium for BT.601. So RGBx first, which GStreamer takes and
  // shows exactly and Chromium cannot take; then BT.601 YUV, which Chromium takes first, NV12 first.
  std::vector<PipeWirePixelFormat> formats{PipeWirePixelFormat::Rgbx, PipeWirePixelFormat::Nv12,
                                           PipeWirePixelFormat::I420, PipeWirePixelFormat::Yuy2};
  // Between attempts to reach a daemon that went away.
  std::chrono::nanoseconds retry_interval{std::chrono::milliseconds(500)};
  // How long install() waits for the daemon to take the node.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::string node_name{kPipeWireNodeName};
};

// The PipeWire daemon answers (a connection and a round trip within `timeout`); the error says why not.
// For the choice of output at activation; opens nothing that outlives the call.
std::expected<void, std::string> pipewire_daemon_answers(std::chrono::milliseconds timeout);

class PipeWireBridge;

// The camera as a PipeWire "Video/Source" node (media.role "Camera", description "Mirelvanta
// Camera"), fed from the frame ring at 30 fps by the "virtual-camera-pipewire" thread, black while
// the ring has no frame. The node exists while the camera is installed; a daemon that goes away is
// logged once at warn and reconnected to on that thread, so nothing else ever waits for PipeWire.
class PipeWireCameraDevice final : public DeviceController {
 public:
  explicit PipeWireCameraDevice(PipeWireCameraOptions options);
  ~PipeWireCameraDevice() override;

  // Connects and publishes the node: {Installed, "PipeWire node "Mirelvanta Camera""}; a backend
  // error when no daemon takes the node within the connect timeout.
  std::expected<VirtualCameraStatus, VirtualCameraError> install() override;
  // Removes the node and stops the thread: {NotInstalled, no detail}.
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override;
  VirtualCameraStatus status() override;
  void stop_on_exit() override;

  // For tests: the node is currently registered with a daemon (false while reconnecting).
  bool connected() const;
  // Frames handed to consumers since install (black ones included).
  std::uint64_t frames_sent() const;

 private:
  PipeWireCameraOptions options_;
  std::unique_ptr<PipeWireBridge> bridge_;
};

// The detail the UI shows when the node is in use.
std::string pipewire_output_detail();

}  // namespace mirelvanta
