#include "virtual_camera/linux/camera_bridge.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "common/thread_name.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/video_format.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"
#include "virtual_camera/linux/yuyv_convert.hpp"

namespace mirelvanta {

namespace {

using Clock = std::chrono::steady_clock;

// Black in the device's limited range (luma 16 to 235): luma 16, chroma 128, in YUYV. A luma
// of 0 would lie below black, which consumers clip or show as a grey that is not black.
std::vector<std::uint8_t> black_picture(std::size_t bytes) {
  std::vector<std::uint8_t> picture(bytes);
  for (std::size_t i = 0; i < bytes; i += 2) {
    picture[i] = kBlackLuma;
    picture[i + 1] = kNeutralChroma;
  }
  return picture;
}

// Waits until `deadline` or until `wake_fd` is readable; false means stop.
bool wait_until(Clock::time_point deadline, int wake_fd) {
  for (;;) {
    const auto remaining = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(remaining - seconds).count())};
    pollfd wake{wake_fd, POLLIN, 0};
    const int ready = ::ppoll(&wake, 1, &timeout, nullptr);
    if (ready > 0) return false;
    if (ready == 0) return true;
    if (errno != EINTR) return true;  // cannot wait: carry on at the frame rate's pace as best we can
  }
}

// For an output that takes nothing more: the camera stays installed, quiet, until it is stopped.
void wait_for_stop(int wake_fd) {
  while (wait_until(Clock::now() + std::chrono::hours(1), wake_fd)) {
  }
}

// Writing to a FIFO whose reader has gone raises SIGPIPE, whose default action ends the process. The
// signal is blocked on this thread only, so write() answers EPIPE instead; the rest of the process keeps
// its own disposition (changing it process-wide would surprise other libraries the host links).
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The blocked SIGPIPE that came with an EPIPE stays pending on this thread; take it so that it cannot
// fire later. Harmless when none is pending.
void discard_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec no_wait{0, 0};
  while (::sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
  }
}

std::string describe(const CameraOutput& output) {
  switch (output.kind) {
    case OutputKind::LoopbackDevice: return "loopback device " + log::quoted(output.path.string());
    case OutputKind::Fifo: return "FIFO " + log::quoted(output.path.string());
    case OutputKind::File: return "file " + log::quoted(output.path.string());
  }
  return log::quoted(output.path.string());
}

}  // namespace

CameraBridge::CameraBridge(Settings settings, CameraOutput first, UniqueFd wake)
    : settings_(std::move(settings)), output_(std::move(first)), wake_(std::move(wake)) {}

std::expected<std::unique_ptr<CameraBridge>, VirtualCameraError> CameraBridge::start(Settings settings,
                                                                                    CameraOutput first) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(VirtualCameraError::backend("start camera bridge", std::strerror(errno)));
  std::unique_ptr<CameraBridge> bridge(new CameraBridge(std::move(settings), std::move(first), UniqueFd(wake)));
  // The thread names itself and blocks SIGPIPE before start() returns, so that it is fully set up
  // by the time install() answers.
  std::promise<void> ready;
  auto started = ready.get_future();
  try {
    bridge->thread_ = std::thread([raw = bridge.get(), ready = std::move(ready)]() mutable { raw->run(ready); });
  } catch (const std::system_error& error) {
    return std::unexpected(VirtualCameraError::backend("start camera bridge", error.code().message()));
  }
  started.wait();
  return bridge;
}

CameraBridge::~CameraBridge() { stop(); }

void CameraBridge::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd write fails only on counter overflow, which a single stop cannot reach.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void CameraBridge::run(std::promise<void>& ready) {
  block_sigpipe();
  try {
    set_current_thread_name(kBridgeThreadName);
  } catch (...) {  // NOLINT(bugprone-empty-catch): unnamed is better than not running
  }
  ready.set_value();
  try {
    run_frames();
  } catch (const std::exception& error) {
    log::error(kLinuxCameraLogTarget, std::string("Camera bridge failed: ") + error.what());
  } catch (...) {
    log::error(kLinuxCameraLogTarget, "Camera bridge failed");
  }
  output_.fd.reset();
  ended_.store(true, std::memory_order_release);
}

void CameraBridge::run_frames() {
  const std::uint32_t width = kCameraFormat.width, height = kCameraFormat.height;
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / kCameraFormat.fps);
  // Every buffer is made once; a frame costs a ring copy, a re-encoding, a shuffle and a write.
  std::vector<std::uint8_t> nv12(kCameraFormat.frame_bytes());
  std::vector<std::uint8_t> yuyv(yuyv_frame_bytes(width, height));
  const std::vector<std::uint8_t> black = black_picture(yuyv.size());
  RingReader reader(settings_.ring_path);

  bool outage_logged = false;
  std::uint64_t file_frames = 0;  // whole frames appended to a regular file by this bridge
  auto next_frame = Clock::now();
  auto next_retry = next_frame;
  while (wait_until(next_frame, wake_.get())) {
    const auto now = Clock::now();
    next_frame += interval;
    if (next_frame < now) next_frame = now;  // after a stall (slow reader), no burst of catch-up frames

    if (!output_.fd.valid()) {
      if (now < next_retry) continue;
      next_retry = now + settings_.retry_interval;
      auto reopened = open_camera_output(settings_.output, output_.kind);
      if (!reopened) {
        if (!outage_logged) {
          log::warn(kLinuxCameraLogTarget, "Camera output unavailable, retrying: " + debug_string(reopened.error()));
          outage_logged = true;
        }
        continue;
      }
      output_ = std::move(*reopened);
      if (!output_.fd.valid()) continue;  // a FIFO still without a reader
    }

    std::span<const std::uint8_t> frame = black;
    if (reader.read_latest(nv12, width, height)) {
      // BT.601: what ffmpeg, browsers and most V4L2 programs take YUYV for (docs/linux-camera.md).
      if (nv12_bt709_to_bt601(nv12, width, height) && nv12_to_yuyv(nv12, width, height, yuyv)) frame = yuyv;
    } else {
      reader.release();
    }

    // A file keeps whole frames only: a failed write is cut back to where the frame began.
    const off_t frame_start = output_.kind == OutputKind::File ? ::lseek(output_.fd.get(), 0, SEEK_END) : -1;
    const WriteResult result = write_frame(output_.fd.get(), frame, wake_.get());
    if (result.outcome == WriteOutcome::Stopped) return;
    if (result.outcome == WriteOutcome::Written) {
      if (output_.kind == OutputKind::File && ++file_frames >= settings_.file_frame_limit) {
        output_.fd.reset();
        log::info(kLinuxCameraLogTarget, "Camera output " + describe(output_) + " received its limit of " +
                                             std::to_string(settings_.file_frame_limit) +
                                             " frames; nothing more is written to it");
        wait_for_stop(wake_.get());
        return;
      }
      if (outage_logged) log::info(kLinuxCameraLogTarget, "Camera output resumed on " + describe(output_));
      outage_logged = false;
      continue;
    }
    if (result.error == EPIPE) discard_pending_sigpipe();
    [[maybe_unused]] const int cut = frame_start >= 0 ? ::ftruncate(output_.fd.get(), frame_start) : 0;
    if (output_.kind == OutputKind::File) {
      // A full disk or a size limit does not go away in a quarter of a second; retrying would rewrite
      // and cut back a frame four times a second for nothing.
      log::warn(kLinuxCameraLogTarget, "Camera output failed, nothing more is written to it: " +
                                           debug_string(system_error("write " + describe(output_), result.error)));
      output_.fd.reset();
      wait_for_stop(wake_.get());
      return;
    }
    // Closed before it is said: a reader that opens the FIFO once told would otherwise meet this last
    // writer going away and read the end of the stream.
    output_.fd.reset();
    if (!outage_logged) {
      const std::string what = result.error == EPIPE
                                   ? "Camera output reader went away, waiting for another: " + describe(output_)
                                   : "Camera output failed, retrying: " +
                                         debug_string(system_error("write " + describe(output_), result.error));
      log::warn(kLinuxCameraLogTarget, what);
      outage_logged = true;
    }
    next_retry = Clock::now() + settings_.retry_interval;
  }
}

}  // namespace mirelvanta
