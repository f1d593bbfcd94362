#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/event_emitter.hpp"
#include "virtual_camera/service.hpp"
#include "virtual_camera/sink.hpp"

namespace mirelvanta {

inline constexpr std::string_view kVirtualCameraStatusEvent = "virtual-camera-status";

// How a stream start makes its frame writer. The defaults are what the program uses; tests replace
// them to make the thread start fail or to watch frames on their way to the service.
struct FrameWriterSetup {
  ThreadLauncher launch = default_thread_launcher();
  // Wraps the publisher that locks the service and publishes; identity by default.
  std::function<FramePublisher(FramePublisher)> decorate_publisher;
};

// The virtual camera output as the host keeps it for the life of the process: the service and the
// frame sink state, each behind its own poisonable lock. Whoever needs both takes the sink lock first.
//
// The operations below are what the commands, the start-up activation and the exit handling run; they
// answer typed values (the JSON forms are in commands/virtual_camera.hpp). Every operation is safe to
// call from any thread.
class VirtualCameraOutput {
 public:
  using StatusResult = std::expected<VirtualCameraStatus, VirtualCameraError>;

  // The service starts from the device's status; the ring writer is created for `ring_path` and
  // touches no file until a stream starts. Also routes the ring's log lines to the host log.
  static VirtualCameraOutput create(std::unique_ptr<DeviceController> device, std::filesystem::path ring_path,
                                    FrameWriterSetup writer_setup = {});

  // get_virtual_camera_status / install_virtual_camera / uninstall_virtual_camera.
  StatusResult status();
  StatusResult install();
  StatusResult uninstall();

  // start_virtual_camera_stream: only 1280 x 720 at 30 fps. The service enters Streaming and starts
  // the ring first, then the frame writer starts; answers the status (normally Streaming).
  StatusResult start_stream(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
  // stop_virtual_camera_stream: shuts the sink down (publishing what it still holds), then stops the
  // ring output; answers the status. Harmless when no stream runs. The sink lock is held throughout,
  // so a start on another thread happens wholly before or wholly after a stop.
  StatusResult stop_stream();

  // Run once on a blocking worker when the event loop is ready: installs the camera and emits
  // "virtual-camera-status" once with the resulting status (nothing if the service lock is poisoned).
  void activate(EventEmitter& events);

  // Run when the event loop ends: shuts the sink down, then stops the ring output, skipping (never
  // waiting for) a lock that is busy or poisoned.
  void stop_on_exit();
  // Run last, once no task can install the camera any more (the task runtime has shut down): the device
  // stops what it runs in this process, so that the Linux camera bridge cannot log after the exit line.
  // Waits for the service lock, which nothing holds for long by then; skipped if it is poisoned.
  void stop_device_on_exit();

  SharedVirtualCameraService& service() { return *service_; }
  SharedFrameSink& sink() { return *sink_; }

 private:
  VirtualCameraOutput(std::shared_ptr<SharedVirtualCameraService> service, std::shared_ptr<SharedFrameSink> sink,
                      FrameWriterSetup writer_setup)
      : service_(std::move(service)), sink_(std::move(sink)), writer_setup_(std::move(writer_setup)) {}

  std::shared_ptr<SharedVirtualCameraService> service_;  // the writer thread holds it too
  std::shared_ptr<SharedFrameSink> sink_;
  FrameWriterSetup writer_setup_;
};

}  // namespace mirelvanta
