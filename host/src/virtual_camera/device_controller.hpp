#pragma once

#include <expected>

#include "virtual_camera/types.hpp"

namespace mirelvanta {

// The system camera behind the virtual camera service: Windows' virtual camera, a v4l2loopback device
// or a PipeWire node on Linux (linux/linux_camera_selection.hpp), or nothing. Every call is made with
// the service lock held.
class DeviceController {
 public:
  virtual ~DeviceController() = default;
  // Creates and starts the camera; {Installed, no detail} on success.
  virtual std::expected<VirtualCameraStatus, VirtualCameraError> install() = 0;
  // Removes the camera; {NotInstalled, no detail} on success.
  virtual std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() = 0;
  // Never fails: a failed query is reported as {Error, debug form of the failure}.
  virtual VirtualCameraStatus status() = 0;
  // The host is exiting: stop whatever runs on the camera's behalf in this process, so that nothing of
  // it outlives the exit handling. Windows' camera has session lifetime and goes with the process, so by
  // default there is nothing to do.
  virtual void stop_on_exit() {}
};

// For platforms without a camera backend: every operation fails with Unsupported.
class UnsupportedDevice final : public DeviceController {
 public:
  std::expected<VirtualCameraStatus, VirtualCameraError> install() override {
    return std::unexpected(VirtualCameraError::unsupported());
  }
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override {
    return std::unexpected(VirtualCameraError::unsupported());
  }
  VirtualCameraStatus status() override { return {VirtualCameraState::Unsupported, std::nullopt}; }
};

}  // namespace mirelvanta
