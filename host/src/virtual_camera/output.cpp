#include "virtual_camera/output.hpp"

#include <exception>
#include <string>

#include "logging/log.hpp"
#include "frame_ring/ring_log.hpp"
#include "virtual_camera/log_targets.hpp"
#include "virtual_camera/types_json.hpp"

namespace mirelvanta {

namespace {

std::unexpected<VirtualCameraError> service_poisoned() {
  return std::unexpected(VirtualCameraError::backend(kServicePoisoned));
}

void log_ring_line(std::string_view message) { log::info(log_target::kRing, message); }

// Shuts the sink down (joining its writer) while the sink lock is held, so that a request arriving
// meanwhile waits and then finds no sink.
void shut_down_sink(std::optional<FrameSink>& slot) {
  if (!slot) return;
  FrameSink sink = std::move(*slot);
  slot.reset();
  sink.shutdown();
}

}  // namespace

VirtualCameraOutput VirtualCameraOutput::create(std::unique_ptr<DeviceController> device,
                                                std::filesystem::path ring_path, FrameWriterSetup writer_setup) {
  set_ring_info_log(&log_ring_line);
  auto service = std::make_shared<SharedVirtualCameraService>(std::move(device), RingWriter(std::move(ring_path)));
  return VirtualCameraOutput(std::move(service), std::make_shared<SharedFrameSink>(), std::move(writer_setup));
}

VirtualCameraOutput::StatusResult VirtualCameraOutput::status() {
  auto service = service_->lock();
  if (!service) return service_poisoned();
  return (*service)->status();
}

VirtualCameraOutput::StatusResult VirtualCameraOutput::install() {
  log::info(log_target::kCommands, "Installing virtual camera");
  auto service = service_->lock();
  if (!service) return service_poisoned();
  return (*service)->install();
}

VirtualCameraOutput::StatusResult VirtualCameraOutput::uninstall() {
  log::info(log_target::kCommands, "Uninstalling virtual camera");
  auto service = service_->lock();
  if (!service) return service_poisoned();
  return (*service)->uninstall();
}

VirtualCameraOutput::StatusResult VirtualCameraOutput::start_stream(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t fps) {
  const VideoFormat format{width, height, fps, PixelFormat::Nv12};
  if (format != kCameraFormat) {
    return std::unexpected(VirtualCameraError::invalid_frame("unsupported virtual camera format " +
                                                             std::to_string(width) + "x" + std::to_string(height) +
                                                             "@" + std::to_string(fps)));
  }

  // The sink lock is held until the new sink is stored, so a second start waits and then finds it.
  auto sink = sink_->lock();
  if (!sink) return std::unexpected(VirtualCameraError::backend(kSinkPoisoned));
  std::optional<FrameSink>& running = **sink;
  if (running) {
    return std::unexpected(VirtualCameraError::invalid_state("virtual camera stream is already running"));
  }

  {
    auto service = service_->lock();
    if (!service) return service_poisoned();
    (*service)->refresh_status();
    if (auto started = (*service)->start_output(format); !started) return std::unexpected(started.error());
  }

  FramePublisher publish = [service = service_](RingFrame frame) -> std::expected<void, VirtualCameraError> {
    auto locked = service->lock();
    if (!locked) return service_poisoned();
    return (*locked)->publish_frame(std::move(frame));
  };
  if (writer_setup_.decorate_publisher) publish = writer_setup_.decorate_publisher(std::move(publish));
  auto created = FrameSink::create(format, std::move(publish),
                                   std::make_shared<std::vector<std::uint8_t>>(format.frame_bytes()),
                                   writer_setup_.launch);
  if (!created) {
    if (auto service = service_->lock()) (*service)->stop_output();
    return std::unexpected(VirtualCameraError::backend("start frame writer", created.error()));
  }

  running.emplace(std::move(*created));
  sink->unlock();
  log::info(log_target::kCommands, "Virtual camera stream started at " + std::to_string(width) + "x" +
                                      std::to_string(height) + "@" + std::to_string(fps));
  return status();
}

VirtualCameraOutput::StatusResult VirtualCameraOutput::stop_stream() {
  // A poisoned sink lock only means that this stop cannot shut a writer down; the output still stops.
  // The sink lock stays held until the output has stopped too (sink before service, as everywhere):
  // released in between, a concurrent start could open a new session whose output this stop would
  // then stop, leaving its writer running against a service that no longer streams.
  auto sink = sink_->lock();
  if (sink) shut_down_sink(**sink);
  log::info(log_target::kCommands, "Virtual camera stream stopped");

  auto service = service_->lock();
  if (!service) return service_poisoned();
  (*service)->stop_output();
  return (*service)->status();
}

void VirtualCameraOutput::activate(EventEmitter& events) {
  VirtualCameraStatus status;
  {
    auto service = service_->lock();
    if (!service) {
      log::error(log_target::kService, "Virtual camera state is poisoned");
      return;
    }
    if (auto installed = (*service)->install(); !installed) {
      log::warn(log_target::kService, "Camera activation could not complete: " + debug_string(installed.error()));
    } else {
      log::info(log_target::kService,
               "Camera activation state: " + std::string(debug_name(installed->state)));
    }
    status = (*service)->status();
  }

  try {
    if (auto emitted = events.emit_to_all(kVirtualCameraStatusEvent, to_json(status)); !emitted) {
      log::warn(log_target::kService, "Failed to emit virtual camera status: " + emitted.error());
    }
  } catch (const std::exception& error) {
    log::warn(log_target::kService, std::string("Failed to emit virtual camera status: ") + error.what());
  }
}

void VirtualCameraOutput::stop_on_exit() {
  auto sink = sink_->try_lock();
  if (sink) shut_down_sink(**sink);
  if (auto service = service_->try_lock()) (*service)->stop_output();
}

void VirtualCameraOutput::stop_device_on_exit() {
  if (auto service = service_->lock()) (*service)->stop_device_on_exit();
}

}  // namespace mirelvanta
