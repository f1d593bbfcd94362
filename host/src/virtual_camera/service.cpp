/*
 * Keeps the camera's state and decides from it which operations may run. Install and uninstall go
 * to the device and their outcome is stored; starting moves Installed to Streaming, and stopping
 * moves it back. Frames are passed to the ring only in between.
 */
#include "virtual_camera/service.hpp"

#include <string>

namespace mirelvanta {

// status_ is declared after device_, so it is initialised later and can query the member; the
// parameter has been moved from by then.
VirtualCameraService::VirtualCameraService(std::unique_ptr<DeviceController> device, RingWriter output)
    : device_(std::move(device)), output_(std::move(output)), status_(device_->status()) {}

VirtualCameraStatus VirtualCameraService::status() {
  if (status_.state == VirtualCameraState::AwaitingApproval) return device_->status();
  return status_;
}

VirtualCameraService::StatusResult VirtualCameraService::refuse_while_streaming(const char* operation) const {
  return std::unexpected(VirtualCameraError::invalid_state(std::string("cannot ") + operation + " while streaming"));
}

VirtualCameraService::StatusResult VirtualCameraService::install() {
  if (status_.state == VirtualCameraState::Streaming) return refuse_while_streaming("install");
  return apply(device_->install());
}

VirtualCameraService::StatusResult VirtualCameraService::uninstall() {
  if (status_.state == VirtualCameraState::Streaming) return refuse_while_streaming("uninstall");
  return apply(device_->uninstall());
}

// A failure changes the stored status too, so a later status() still shows it after the caller has
// dropped the error.
VirtualCameraService::StatusResult VirtualCameraService::apply(StatusResult result) {
  if (result) {
    status_ = *result;
  } else if (result.error().kind == VirtualCameraError::Kind::Unsupported) {
    status_ = {VirtualCameraState::Unsupported, std::nullopt};
  } else {
    status_ = {VirtualCameraState::Error, debug_string(result.error())};
  }
  return result;
}

// start_output reads the stored state directly, so without this step a stored AwaitingApproval
// would block the start even after approval.
void VirtualCameraService::refresh_status() { status_ = status(); }

std::expected<void, VirtualCameraError> VirtualCameraService::start_output(const VideoFormat& format) {
  if (status_.state != VirtualCameraState::Installed) {
    return std::unexpected(
        VirtualCameraError::invalid_state("cannot start from " + std::string(debug_name(status_.state))));
  }
  // The ring starts before the fields change, so a failed start leaves the state Installed and no
  // format set.
  if (auto started = output_.start(format); !started) return started;
  format_ = format;
  status_ = {VirtualCameraState::Streaming, std::nullopt};
  return {};
}

void VirtualCameraService::stop_output() {
  // Besides making a repeated stop harmless, this keeps an Error or Unsupported state from being
  // overwritten with Installed.
  if (status_.state != VirtualCameraState::Streaming) return;
  output_.stop();
  format_.reset();
  status_ = {VirtualCameraState::Installed, std::nullopt};
}

std::expected<void, VirtualCameraError> VirtualCameraService::publish_frame(RingFrame frame) {
  if (status_.state != VirtualCameraState::Streaming) {
    return std::unexpected(
        VirtualCameraError::invalid_state("cannot push frame while " + std::string(debug_name(status_.state))));
  }
  if (format_ != frame.format) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + debug_string(format_) + ", got " +
                                                             debug_string(frame.format)));
  }
  return output_.publish(std::move(frame));
}

}  // namespace mirelvanta
