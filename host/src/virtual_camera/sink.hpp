#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/byte_buffer.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/single_slot_channel.hpp"
#include "frame_ring/ring_writer.hpp"

namespace mirelvanta {

inline constexpr std::string_view kFrameWriterThreadName = "vcam-frame-writer";

// How the writer thread hands over one converted frame (normally: lock the service, publish).
// Called on the writer thread, after conversion.
using FramePublisher = std::function<std::expected<void, VirtualCameraError>(RingFrame frame)>;

// Starts a thread running `body`, or answers the system's error text.
using ThreadLauncher = std::function<std::expected<std::thread, std::string>(std::function<void()> body)>;
// std::thread with the default stack size.
ThreadLauncher default_thread_launcher();

// Takes the RGBA pictures posted during a stream and hands them to the "vcam-frame-writer" thread,
// which converts each to NV12 and publishes it. push never waits: the queue holds one picture, and a
// picture that finds it occupied is dropped. Movable; destroying a sink shuts it down.
class FrameSink {
 public:
  // Starts the writer thread for `format` (RGBA pictures of width x height x 4 bytes). `nv12` is the
  // frame buffer the writer converts into and hands to `publish` for every frame; the writer reuses it
  // as long as nobody else still holds it after publish returns. Fails with the system's error text if
  // the thread cannot be started.
  static std::expected<FrameSink, std::string> create(const VideoFormat& format, FramePublisher publish,
                                                      std::shared_ptr<std::vector<std::uint8_t>> nv12,
                                                      const ThreadLauncher& launch = default_thread_launcher());

  FrameSink(FrameSink&&) noexcept = default;
  FrameSink& operator=(FrameSink&& other) noexcept;
  ~FrameSink();

  // Queues the picture, moving it. A wrong length fails with InvalidFrame ("expected N RGBA bytes,
  // got M") and never reaches the queue; a stopped sink fails with InvalidState ("frame sink is
  // stopped"), an ended writer with InvalidState ("frame writer stopped"). A full queue is success: the
  // picture is dropped. Never blocks.
  std::expected<void, VirtualCameraError> push(ByteBuffer picture);

  // Closes the queue and joins the writer, which first publishes what it holds and what is still
  // queued. A failure that ended the writer thread is not reported here. Harmless when repeated.
  void shutdown();

  std::size_t expected_length() const { return expected_length_; }

 private:
  using Queue = SingleSlotChannel<ByteBuffer>;
  FrameSink(std::shared_ptr<Queue> queue, std::thread writer, std::size_t expected_length)
      : queue_(std::move(queue)), writer_(std::move(writer)), expected_length_(expected_length) {}

  std::shared_ptr<Queue> queue_;  // the sending side; null once shut down
  std::thread writer_;
  std::size_t expected_length_;
};

// The process-wide sink state: a sink exactly while a stream runs. Lock order: this before the
// service's lock, never the other way round.
using SharedFrameSink = PoisonableMutex<std::optional<FrameSink>>;

}  // namespace mirelvanta
