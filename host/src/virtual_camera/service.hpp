#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "common/poisonable_mutex.hpp"
#include "frame_ring/ring_writer.hpp"
#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/types.hpp"

namespace mirelvanta {

// The host's single owner of the system virtual camera: its current status, which operations each
// state allows, the device controller and the frame ring output. Not thread-safe by itself: the host
// keeps it in a `SharedVirtualCameraService` and calls every method with that lock held.
//
// Invariant: format() is present exactly when the state is Streaming, and then the ring is started.
class VirtualCameraService {
 public:
  using StatusResult = std::expected<VirtualCameraStatus, VirtualCameraError>;

  // The initial status is the device's status query; no camera operation happens here.
  VirtualCameraService(std::unique_ptr<DeviceController> device, RingWriter output);

  // The stored status, except while AwaitingApproval: then what the device reports now (the stored
  // status is left as it is).
  VirtualCameraStatus status();
  // Refused while Streaming ("cannot install while streaming"); otherwise the device's install, applied.
  StatusResult install();
  // Refused while Streaming ("cannot uninstall while streaming"); otherwise the device's uninstall, applied.
  StatusResult uninstall();
  // Stores the outcome of a device operation: its status on success, Unsupported for an Unsupported
  // error, Error with the error's debug form as detail for any other error. Answers `result`.
  StatusResult apply(StatusResult result);

  // Stream start: the stored status becomes status() (so an approval that came through is seen).
  void refresh_status();
  // Stream start, with the status refreshed: refused unless Installed ("cannot start from <State>");
  // then the ring is started with `format` (its error is answered and nothing changes), and the
  // service enters Streaming with that format and no detail.
  std::expected<void, VirtualCameraError> start_output(const VideoFormat& format);
  // Stream stop: nothing to do unless Streaming; otherwise stops the ring and returns to Installed
  // with no detail and no format. The ring's stop cannot fail, so neither can this.
  void stop_output();

  // Exit: the device stops what it runs in this process (the Linux camera bridge); the status stays.
  void stop_device_on_exit() { device_->stop_on_exit(); }

  // One converted frame from the writer thread: published only while Streaming and in the stream's
  // format ("cannot push frame while <State>", "expected <format>, got <format>"), else the ring's answer.
  std::expected<void, VirtualCameraError> publish_frame(RingFrame frame);

  const VirtualCameraStatus& stored_status() const { return status_; }
  const std::optional<VideoFormat>& format() const { return format_; }
  const RingWriter& output() const { return output_; }

 private:
  StatusResult refuse_while_streaming(const char* operation) const;

  std::unique_ptr<DeviceController> device_;
  RingWriter output_;
  VirtualCameraStatus status_;
  std::optional<VideoFormat> format_;
};

// The service as the host keeps it: behind a poisonable mutex, shared by the commands, the start-up
// activation, the exit handling and the frame writer thread.
using SharedVirtualCameraService = PoisonableMutex<VirtualCameraService>;

// Messages of the poisoned locks.
inline constexpr const char* kServicePoisoned = "virtual camera state poisoned";
inline constexpr const char* kSinkPoisoned = "frame sink state poisoned";

}  // namespace mirelvanta
