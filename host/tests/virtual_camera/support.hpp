#pragma once

// Shared pieces of the virtual camera tests: a scriptable device, log capture, a temporary ring file,
// pictures and a ring read-back, and a gate that holds the writer thread inside a publish.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/byte_buffer.hpp"
#include "common/poisonable_mutex.hpp"
#include "frame_ring/ring_reader.hpp"
#include "logging/host_logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/output.hpp"
#include "virtual_camera/protocol.hpp"
#include "virtual_camera/sink.hpp"

namespace mirelvanta::testing_support {

inline constexpr std::uint32_t kWidth = 1280, kHeight = 720;
inline constexpr std::size_t kRgbaBytes = std::size_t{kWidth} * kHeight * 4;
inline constexpr std::size_t kNv12Bytes = std::size_t{kWidth} * kHeight * 3 / 2;
// Guards against a hang; never a timing assertion.
inline constexpr auto kGuard = std::chrono::seconds(30);

using StatusResult = std::expected<VirtualCameraStatus, VirtualCameraError>;

// What the scripted device answers and how often it was asked. Shared with the test, which may
// change it between operations.
struct DeviceScript {
  std::mutex mutex;
  VirtualCameraStatus status{VirtualCameraState::NotInstalled, std::nullopt};
  std::deque<StatusResult> install_results;    // one per call; {Installed} once used up
  std::deque<StatusResult> uninstall_results;  // one per call; {NotInstalled} once used up
  int install_calls = 0;
  int uninstall_calls = 0;

  void set_status(VirtualCameraStatus next) {
    std::lock_guard lock(mutex);
    status = std::move(next);
  }
  void script_install(StatusResult result) {
    std::lock_guard lock(mutex);
    install_results.push_back(std::move(result));
  }
  void script_uninstall(StatusResult result) {
    std::lock_guard lock(mutex);
    uninstall_results.push_back(std::move(result));
  }
};

class ScriptedDevice final : public DeviceController {
 public:
  explicit ScriptedDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}

  StatusResult install() override {
    std::lock_guard lock(script_->mutex);
    ++script_->install_calls;
    return next(script_->install_results, {VirtualCameraState::Installed, std::nullopt});
  }
  StatusResult uninstall() override {
    std::lock_guard lock(script_->mutex);
    ++script_->uninstall_calls;
    return next(script_->uninstall_results, {VirtualCameraState::NotInstalled, std::nullopt});
  }
  VirtualCameraStatus status() override {
    std::lock_guard lock(script_->mutex);
    return script_->status;
  }

 private:
  static StatusResult next(std::deque<StatusResult>& queue, VirtualCameraStatus fallback) {
    if (queue.empty()) return fallback;
    StatusResult result = std::move(queue.front());
    queue.pop_front();
    return result;
  }
  std::shared_ptr<DeviceScript> script_;
};

using test::CapturedRecord;
using test::LogCapture;
using test::TempDir;

// Where a test's ring file lives.
inline std::filesystem::path ring_file(const TempDir& dir) { return dir.path() / "vcam-ring.bin"; }


// A picture of one colour, from `pool` when given.
inline ByteBuffer solid_picture(std::uint8_t r, std::uint8_t g, std::uint8_t b, BufferPool* pool = nullptr,
                                std::size_t bytes = kRgbaBytes) {
  ByteBuffer picture = pool ? pool->acquire(bytes) : ByteBuffer(std::vector<std::uint8_t>(bytes));
  std::uint8_t* p = picture.data();
  for (std::size_t i = 0; i + 3 < bytes; i += 4) {
    p[i] = r;
    p[i + 1] = g;
    p[i + 2] = b;
    p[i + 3] = 255;
  }
  return picture;
}

// Luma of the solid colours used in the tests (BT.709, limited range).
inline constexpr std::uint8_t kWhiteLuma = 235, kBlackLuma = 16, kRedLuma = 62, kGreenLuma = 172;

struct ReadBack {
  FrameInfo info;
  std::vector<std::uint8_t> bytes;
};

// The newest complete frame in the ring file, as the media source would read it.
inline std::optional<ReadBack> read_ring(const std::filesystem::path& ring) {
  RingReader reader(ring);
  std::vector<std::uint8_t> bytes(kNv12Bytes);
  auto info = reader.read_latest(bytes, kWidth, kHeight);
  if (!info) return std::nullopt;
  return ReadBack{*info, std::move(bytes)};
}

// Makes the lock poisoned the only way it can be: a holder that throws while holding it.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.poisoned());
}

// Holds the writer thread inside its publish until opened, and says when a frame has arrived there.
// Wraps the real publisher, so frames still go to the service and the ring.
class PublishGate {
 public:
  FramePublisher wrap(FramePublisher inner) {
    return [this, inner = std::move(inner)](RingFrame frame) -> std::expected<void, VirtualCameraError> {
      {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      auto result = inner(std::move(frame));
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      changed_.notify_all();
      return result;
    };
  }
  // Waits until `count` frames have reached the gate.
  bool wait_arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return arrived_ >= count; });
  }
  // Waits until `count` frames have come back from the real publisher.
  bool wait_published(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return results_.size() >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  std::vector<std::expected<void, VirtualCameraError>> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::size_t published() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
  std::vector<std::expected<void, VirtualCameraError>> results_;
};

// A whole virtual camera output over a scripted device (Installed unless told otherwise) and a ring
// file in a temporary directory, with a gate in front of the service's publish. The gate starts
// closed; the rig opens it and stops any stream when it goes away.
struct OutputRig {
  explicit OutputRig(FrameWriterSetup setup = {}, VirtualCameraStatus initial = {VirtualCameraState::Installed,
                                                                               std::nullopt})
      : script(scripted(std::move(initial))), output(make_output(std::move(setup))) {}
  ~OutputRig() {
    gate.open();
    if (!output.sink().poisoned() && !output.service().poisoned()) {
      EXPECT_TRUE(output.stop_stream());
    }
  }
  OutputRig(const OutputRig&) = delete;
  OutputRig& operator=(const OutputRig&) = delete;

  FrameResponse post(std::size_t body = kRgbaBytes, const char* uri = "vcam://localhost/frame",
                     const char* method = "POST") {
    return handle_frame_request(output.sink(), method, uri, ByteBuffer(std::vector<std::uint8_t>(body)));
  }
  FrameResponse post_picture(ByteBuffer picture) {
    return handle_frame_request(output.sink(), "POST", "vcam://localhost/frame", std::move(picture));
  }
  const VirtualCameraStatus& stored() {
    stored_copy = (*output.service().lock())->stored_status();
    return stored_copy;
  }

  TempDir dir;
  std::shared_ptr<DeviceScript> script;
  PublishGate gate;
  VirtualCameraOutput output;
  VirtualCameraStatus stored_copy;

 private:
  static std::shared_ptr<DeviceScript> scripted(VirtualCameraStatus initial) {
    auto made = std::make_shared<DeviceScript>();
    made->status = std::move(initial);
    return made;
  }
  VirtualCameraOutput make_output(FrameWriterSetup setup) {
    if (!setup.decorate_publisher) {
      setup.decorate_publisher = [this](FramePublisher inner) { return gate.wrap(std::move(inner)); };
    }
    return VirtualCameraOutput::create(std::make_unique<ScriptedDevice>(script), ring_file(dir), std::move(setup));
  }
};

}  // namespace mirelvanta::testing_support
