#pragma once

#include <expected>
#include <optional>
#include <string>

#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/linux/linux_camera_device.hpp"
#include "virtual_camera/linux/pipewire_camera.hpp"

namespace mirelvanta {

// The Linux camera's output, chosen at each install:
//   1. MIRELVANTA_CAMERA_DEVICE, when set: that path, through the loopback controller;
//   2. a v4l2loopback device labelled "Mirelvanta Camera", when one exists (one that cannot be used is
//      an error: the user made it to be used);
//   3. a PipeWire node, when a PipeWire daemon answers;
//   4. none: {NotInstalled, a detail that says how to get either}.
// The status detail and the log name the output in use.
class LinuxCameraSelector final : public DeviceController {
 public:
  enum class Output { Loopback, PipeWire };

  LinuxCameraSelector(LinuxCameraOptions loopback, PipeWireCameraOptions pipewire);
  ~LinuxCameraSelector() override;

  std::expected<VirtualCameraStatus, VirtualCameraError> install() override;
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override;
  VirtualCameraStatus status() override;
  void stop_on_exit() override;

  // The output of the running camera, if any.
  std::optional<Output> active() const { return active_; }

 private:
  bool loopback_chosen() const;
  VirtualCameraStatus chose_loopback(VirtualCameraStatus installed);

  LinuxCameraOptions loopback_options_;
  LinuxCameraDevice loopback_;
  PipeWireCameraDevice pipewire_;
  std::optional<Output> active_;
  std::optional<std::string> no_output_detail_;  // why the last install found no output
};

// The detail of an install that found no output; `pipewire_failure` says why PipeWire did not answer.
std::string no_camera_output_detail(const std::string& pipewire_failure);

// The detail of a camera running on a v4l2loopback device it found.
inline constexpr std::string_view kLoopbackOutputDetail = "v4l2loopback device \"Mirelvanta Camera\"";

}  // namespace mirelvanta
