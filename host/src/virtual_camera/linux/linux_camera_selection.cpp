/*
 * Routes one virtual camera to one of two backends, a loopback device or a PipeWire node, and
 * remembers which took it. install() decides and records the choice in active_; status() and
 * uninstall() then follow that record. When neither backend takes the camera, the reason is kept
 * in no_output_detail_ so that later status() calls can repeat it.
 */
#include "virtual_camera/linux/linux_camera_selection.hpp"

#include "logging/log.hpp"
#include "virtual_camera/linux/camera_discovery.hpp"
#include "virtual_camera/linux/camera_output.hpp"

namespace mirelvanta {

std::string no_camera_output_detail(const std::string& pipewire_failure) {
  return "no v4l2loopback device labelled \"Mirelvanta Camera\" was found and no PipeWire daemon answered (" +
         pipewire_failure +
         "); for a camera without a kernel module, run PipeWire with WirePlumber (Debian packages pipewire and "
         "wireplumber; desktop sessions run them already) and install the camera again; or install the Debian "
         "package v4l2loopback-dkms, then create the device with: sudo modprobe v4l2loopback "
         "card_label=\"Mirelvanta Camera\" exclusive_caps=1";
}

// The options are copied into loopback_options_ before the move hands them to loopback_. This
// relies on loopback_options_ being declared first in the class, since members are initialised in
// that order.
LinuxCameraSelector::LinuxCameraSelector(LinuxCameraOptions loopback, PipeWireCameraOptions pipewire)
    : loopback_options_(loopback), loopback_(std::move(loopback)), pipewire_(std::move(pipewire)) {}

LinuxCameraSelector::~LinuxCameraSelector() = default;

bool LinuxCameraSelector::loopback_chosen() const {
  // An override path counts as chosen without a device search, so a wrong path surfaces as an
  // install error instead of a switch to PipeWire.
  if (loopback_options_.output.override_path) return true;
  return !find_labelled_devices(loopback_options_.output.roots, kCameraLabel).empty();
}

std::expected<VirtualCameraStatus, VirtualCameraError> LinuxCameraSelector::install() {
  if (active_) {
    auto running = status();
    if (running.state == VirtualCameraState::Installed) return running;
    // The running output ended by itself: choose again.
    if (*active_ == Output::PipeWire) {
      // A failure here is only logged, because the camera has already stopped and a new choice can
      // still succeed.
      if (auto stopped = pipewire_.uninstall(); !stopped) {
        log::warn(kLinuxCameraLogTarget, "Releasing the ended PipeWire output failed: " + stopped.error().message);
      }
    }
    active_.reset();
  }
  if (loopback_chosen()) {
    auto installed = loopback_.install();
    if (installed) return chose_loopback(std::move(*installed));
    // Devices that carry the label but belong to another driver are not ours: as if there were none.
    const bool none_ours =
        !loopback_options_.output.override_path && installed.error().message == kNoLoopbackDeviceMessage;
    // Any other loopback error goes to the caller, and PipeWire is not tried.
    if (!none_ours) return installed;
  }
  auto installed = pipewire_.install();
  if (installed) {
    active_ = Output::PipeWire;
    no_output_detail_.reset();
    return installed;
  }
  no_output_detail_ = no_camera_output_detail(installed.error().message);
  log::warn(kLinuxCameraLogTarget, "No camera output: " + *no_output_detail_);
  // Having no output is a normal result with state NotInstalled, not an error, so callers must
  // check the state as well.
  return VirtualCameraStatus{VirtualCameraState::NotInstalled, no_output_detail_};
}

VirtualCameraStatus LinuxCameraSelector::chose_loopback(VirtualCameraStatus installed) {
  active_ = Output::Loopback;
  no_output_detail_.reset();
  if (!loopback_options_.output.override_path && !installed.detail) {
    installed.detail = std::string{kLoopbackOutputDetail};
  }
  return installed;
}

std::expected<VirtualCameraStatus, VirtualCameraError> LinuxCameraSelector::uninstall() {
  std::expected<VirtualCameraStatus, VirtualCameraError> result =
      VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt};
  // An empty active_ equals neither value, so uninstalling with nothing running returns the
  // default NotInstalled.
  if (active_ == Output::Loopback) result = loopback_.uninstall();
  if (active_ == Output::PipeWire) result = pipewire_.uninstall();
  active_.reset();
  return result;
}

VirtualCameraStatus LinuxCameraSelector::status() {
  if (active_ == Output::PipeWire) return pipewire_.status();
  // The stored reason comes before a new search: a device that appears after a failed install is
  // reported only once install() runs again.
  if (active_ != Output::Loopback && no_output_detail_) {
    return {VirtualCameraState::NotInstalled, no_output_detail_};
  }
  if (active_ == Output::Loopback || loopback_chosen()) {
    auto status = loopback_.status();
    if (status.state == VirtualCameraState::Installed && !loopback_options_.output.override_path && !status.detail) {
      status.detail = std::string{kLoopbackOutputDetail};
    }
    return status;
  }
  return {VirtualCameraState::NotInstalled, std::nullopt};
}

void LinuxCameraSelector::stop_on_exit() {
  // Both backends are stopped whatever active_ says.
  loopback_.stop_on_exit();
  pipewire_.stop_on_exit();
}

}  // namespace mirelvanta
