/*
 * Runs the camera through one owned bridge: install opens the output and hands it to a new bridge
 * thread, uninstall drops that bridge, and status combines the bridge's running flag with a check
 * that the output exists. The pointer may still hold a bridge whose thread has ended by itself, so
 * a non-null pointer alone does not mean that a camera is running.
 */
#include "virtual_camera/linux/linux_camera_device.hpp"

#include <cstdlib>
#include <string>

#include "logging/log.hpp"
#include "frame_ring/ring_path.hpp"

namespace mirelvanta {

LinuxCameraOptions LinuxCameraOptions::from_environment() {
  LinuxCameraOptions options;
  options.output.v4l2 = system_v4l2_ops();
  const std::string variable{kCameraDeviceVariable};
  if (const char* path = std::getenv(variable.c_str()); path != nullptr && *path != '\0') {
    options.output.override_path = std::filesystem::path(path);
  }
  options.ring_path = resolve_ring_path();
  return options;
}

LinuxCameraDevice::LinuxCameraDevice(LinuxCameraOptions options) : options_(std::move(options)) {
  // Opening a device dereferences this pointer, so options built without one get the system
  // implementation here.
  if (!options_.output.v4l2) options_.output.v4l2 = system_v4l2_ops();
}

LinuxCameraDevice::~LinuxCameraDevice() = default;

std::expected<VirtualCameraStatus, VirtualCameraError> LinuxCameraDevice::install() {
  if (bridge_ && bridge_->running()) return VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt};
  bridge_.reset();  // one that ended by itself is joined and replaced

  auto output = open_camera_output(options_.output);
  if (!output) return std::unexpected(output.error());
  // The path and the descriptor state are read before the output is moved into the bridge below.
  // An invalid descriptor after a successful open means a FIFO without a reader.
  const std::string path = log::quoted(output->path.string());
  const bool awaiting_reader = !output->fd.valid();

  auto bridge = CameraBridge::start(
      {options_.output, options_.ring_path, options_.retry_interval, options_.file_frame_limit}, std::move(*output));
  // The member is still null here, so after a failed start status() reports NotInstalled and the
  // next install() begins afresh.
  if (!bridge) return std::unexpected(bridge.error());
  bridge_ = std::move(*bridge);
  log::info(kLinuxCameraLogTarget, "Virtual camera writing YUYV 1280x720 at 30 fps to " + path);
  if (awaiting_reader) log::info(kLinuxCameraLogTarget, "Camera FIFO has no reader yet, waiting for one: " + path);
  return VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt};
}

std::expected<VirtualCameraStatus, VirtualCameraError> LinuxCameraDevice::uninstall() {
  if (bridge_) {
    bridge_.reset();
    log::info(kLinuxCameraLogTarget, "Virtual camera stopped");
  }
  return VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt};
}

void LinuxCameraDevice::stop_on_exit() { (void)uninstall(); }  // it cannot fail

VirtualCameraStatus LinuxCameraDevice::status() {
  if (bridge_ && bridge_->running()) return {VirtualCameraState::Installed, std::nullopt};
  // A bridge that ended by itself also gets here, although the pointer still holds it until the
  // next install or uninstall.
  if (camera_output_present(options_.output)) {
    return {VirtualCameraState::NotInstalled, std::string{kDevicePresentDetail}};
  }
  return {VirtualCameraState::NotInstalled, std::nullopt};
}

}  // namespace mirelvanta
