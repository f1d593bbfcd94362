#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "frame_ring/virtual_camera_error.hpp"
#include "virtual_camera/linux/camera_output.hpp"
#include "virtual_camera/linux/unique_fd.hpp"

namespace mirelvanta {

inline constexpr std::string_view kBridgeThreadName = "virtual-camera-v4l2";

// The picture the camera shows while no frame is usable: black in limited range.
inline constexpr std::uint8_t kBlackLuma = 16;
inline constexpr std::uint8_t kNeutralChroma = 128;

// The thread that feeds the camera: once per frame (30 per second) it copies the newest ring frame,
// converts it to the device's YUYV and writes it out; with no usable frame it writes a black picture
// and releases the ring reader, so that it opens the ring afresh next time. A reader that goes away or
// a device that disappears is logged once at warn and the output is reopened until it works again. A
// regular file takes `file_frame_limit` whole frames at most; the bridge then writes nothing more.
class CameraBridge {
 public:
  struct Settings {
    CameraOutputConfig output;  // how to reopen the output after a failure
    std::filesystem::path ring_path;
    std::chrono::nanoseconds retry_interval{std::chrono::milliseconds(250)};
    // Frames a regular file receives from this bridge; then the file is closed and left alone.
    std::uint64_t file_frame_limit = kFileFrameLimit;
  };

  // Starts the thread on `first`, the output that install() opened.
  static std::expected<std::unique_ptr<CameraBridge>, VirtualCameraError> start(Settings settings,
                                                                               CameraOutput first);
  ~CameraBridge();
  CameraBridge(const CameraBridge&) = delete;
  CameraBridge& operator=(const CameraBridge&) = delete;

  // Wakes the thread wherever it waits (the frame clock, a full FIFO) and joins it. Idempotent.
  void stop();
  // False once the thread has ended by itself (it only does so on an unexpected failure).
  bool running() const { return !ended_.load(std::memory_order_acquire); }

 private:
  CameraBridge(Settings settings, CameraOutput first, UniqueFd wake);
  void run(std::promise<void>& ready);
  void run_frames();

  Settings settings_;
  CameraOutput output_;  // only the thread touches it once started
  UniqueFd wake_;        // an eventfd; readable means stop
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace mirelvanta
