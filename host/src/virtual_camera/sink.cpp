#include "virtual_camera/sink.hpp"

#include <chrono>
#include <exception>
#include <system_error>

#include "logging/log.hpp"
#include "common/thread_name.hpp"
#include "virtual_camera/convert.hpp"
#include "virtual_camera/log_targets.hpp"

namespace mirelvanta {

ThreadLauncher default_thread_launcher() {
  return [](std::function<void()> body) -> std::expected<std::thread, std::string> {
    try {
      return std::thread(std::move(body));
    } catch (const std::system_error& error) {
      return std::unexpected(error.code().message());
    }
  };
}

namespace {

struct Writer {
  std::shared_ptr<SingleSlotChannel<ByteBuffer>> queue;
  FramePublisher publish;
  std::shared_ptr<std::vector<std::uint8_t>> nv12;
  VideoFormat format;

  void run() {
    set_current_thread_name(kFrameWriterThreadName);
    try {
      loop();
    } catch (const std::exception& error) {
      report_failure(error.what());
    } catch (...) {
      report_failure("unknown error");
    }
    queue->close_receiving();  // later pushes learn that the writer is gone
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::now();
    while (std::optional<ByteBuffer> picture = queue->receive()) {
      const auto elapsed = Clock::now() - t0;
      const std::uint64_t timestamp_ns =
          elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count());

      // The frame buffer is written only while this thread holds the sole reference: whoever received
      // it in a publish and kept it still sees the bytes it was given.
      if (nv12.use_count() != 1) nv12 = std::make_shared<std::vector<std::uint8_t>>(format.frame_bytes());
      if (!rgba_to_nv12(picture->span(), format.width, format.height, *nv12)) continue;
      picture.reset();  // back to its pool before waiting for the service lock

      auto published = publish(RingFrame{nv12, timestamp_ns, format});
      if (!published) log::warn(log_target::kSink, "virtual camera frame push failed: " + debug_string(published.error()));
    }
  }

  static void report_failure(const char* what) noexcept {
    try {
      log::error(log_target::kSink, std::string("frame writer failed: ") + what);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the thread ends either way; push reports it stopped
    }
  }
};

}  // namespace

std::expected<FrameSink, std::string> FrameSink::create(const VideoFormat& format, FramePublisher publish,
                                                        std::shared_ptr<std::vector<std::uint8_t>> nv12,
                                                        const ThreadLauncher& launch) {
  auto queue = std::make_shared<Queue>();
  auto writer = std::make_shared<Writer>(Writer{queue, std::move(publish), std::move(nv12), format});
  auto thread = launch([writer] { writer->run(); });
  if (!thread) return std::unexpected(thread.error());
  const std::size_t expected_length = std::size_t{format.width} * format.height * 4;
  return FrameSink(std::move(queue), std::move(*thread), expected_length);
}

FrameSink& FrameSink::operator=(FrameSink&& other) noexcept {
  if (this != &other) {
    shutdown();
    queue_ = std::move(other.queue_);
    writer_ = std::move(other.writer_);
    expected_length_ = other.expected_length_;
  }
  return *this;
}

FrameSink::~FrameSink() { shutdown(); }

std::expected<void, VirtualCameraError> FrameSink::push(ByteBuffer picture) {
  if (picture.size() != expected_length_) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(expected_length_) +
                                                             " RGBA bytes, got " + std::to_string(picture.size())));
  }
  if (!queue_) return std::unexpected(VirtualCameraError::invalid_state("frame sink is stopped"));
  switch (queue_->offer(picture)) {
    case OfferResult::Accepted:
    case OfferResult::Full:  // the newest picture is dropped; the queued one stays
      return {};
    case OfferResult::Closed:
      break;
  }
  return std::unexpected(VirtualCameraError::invalid_state("frame writer stopped"));
}

void FrameSink::shutdown() {
  if (queue_) {
    queue_->close_sending();
    queue_.reset();
  }
  if (writer_.joinable()) {
    try {
      writer_.join();
    } catch (const std::system_error&) {
      writer_.detach();  // cannot be joined (never the case for the writer); do not end the process
    }
  }
}

}  // namespace mirelvanta
