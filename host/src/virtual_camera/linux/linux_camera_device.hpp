#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/linux/camera_bridge.hpp"
#include "virtual_camera/linux/camera_output.hpp"

namespace mirelvanta {

inline constexpr std::string_view kDevicePresentDetail = "the loopback device is present but no camera is running";

struct LinuxCameraOptions {
  CameraOutputConfig output;
  std::filesystem::path ring_path;
  std::chrono::nanoseconds retry_interval{std::chrono::milliseconds(250)};
  std::uint64_t file_frame_limit = kFileFrameLimit;

  // The host's options: the system's sysfs and /dev, the real ioctls, MIRELVANTA_CAMERA_DEVICE (an
  // empty value counts as unset) and the resolved ring path.
  static LinuxCameraOptions from_environment();
};

// The host's camera on Linux: a v4l2loopback device labelled "Mirelvanta Camera" fed by the
// "virtual-camera-v4l2" bridge thread from the frame ring. Nothing here blocks: install() opens
// everything non-blocking, and uninstall() wakes the bridge wherever it waits before joining it.
class LinuxCameraDevice final : public DeviceController {
 public:
  explicit LinuxCameraDevice(LinuxCameraOptions options);
  ~LinuxCameraDevice() override;

  // Finds and prepares the device, then starts the bridge: {Installed, no detail}. While the bridge
  // runs, a second install answers the same without checking anything again.
  std::expected<VirtualCameraStatus, VirtualCameraError> install() override;
  // Stops and joins the bridge: {NotInstalled, no detail}. The device itself stays (the system owns it).
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override;
  // Installed while the bridge runs; otherwise NotInstalled, with a detail when the device exists.
  VirtualCameraStatus status() override;
  // Stops and joins the bridge, as uninstall does.
  void stop_on_exit() override;

 private:
  LinuxCameraOptions options_;
  std::unique_ptr<CameraBridge> bridge_;
};

}  // namespace mirelvanta
