/*
 * Publishes the virtual camera as a PipeWire video source and feeds it one picture per frame
 * interval, taken from the frame ring or black when no frame is usable. The device class is the
 * caller's side: installing starts a bridge, and destroying that bridge stops its thread. The
 * thread runs one loop that connects, waits for the next frame time or for PipeWire events, and
 * triggers the stream; PipeWire's callbacks then negotiate a format and fill the buffers.
 * Callbacks only record state in flags, which the loop acts on later, reconnecting after an
 * outage. The caller's side sees the thread through a one-time first outcome and a few atomics.
 * The separate probe uses a short-lived connection of its own on the calling thread.
 */
#include "virtual_camera/linux/pipewire_camera.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "common/thread_name.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/video_format.hpp"
#include "logging/log.hpp"
#include "virtual_camera/linux/camera_bridge.hpp"
#include "virtual_camera/linux/camera_discovery.hpp"
#include "virtual_camera/linux/camera_output.hpp"
#include "virtual_camera/linux/bt601_convert.hpp"
#include "virtual_camera/linux/rgbx_convert.hpp"
#include "virtual_camera/linux/unique_fd.hpp"
#include "virtual_camera/linux/yuyv_convert.hpp"

namespace mirelvanta {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWidth = kCameraFormat.width;
constexpr std::uint32_t kHeight = kCameraFormat.height;

// Both the bridge and the daemon probe come through here, possibly from different threads; the
// once flag lets a single pw_init happen and makes the others wait until it has finished.
void init_pipewire_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

spa_video_format spa_format(PipeWirePixelFormat format) {
  switch (format) {
    case PipeWirePixelFormat::Rgbx: return SPA_VIDEO_FORMAT_RGBx;
    case PipeWirePixelFormat::Nv12: return SPA_VIDEO_FORMAT_NV12;
    case PipeWirePixelFormat::I420: return SPA_VIDEO_FORMAT_I420;
    case PipeWirePixelFormat::Yuy2: return SPA_VIDEO_FORMAT_YUY2;
  }
  return SPA_VIDEO_FORMAT_NV12;
}

// The inverse of spa_format for the four offered formats. Any other value gives nullopt, which
// on_param takes as a reason to leave the negotiation alone.
std::optional<PipeWirePixelFormat> from_spa(std::uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBx: return PipeWirePixelFormat::Rgbx;
    case SPA_VIDEO_FORMAT_NV12: return PipeWirePixelFormat::Nv12;
    case SPA_VIDEO_FORMAT_I420: return PipeWirePixelFormat::I420;
    case SPA_VIDEO_FORMAT_YUY2: return PipeWirePixelFormat::Yuy2;
    default: return std::nullopt;
  }
}

// Waits until `deadline`, or until `wake_fd` is readable (false: stop), or until `loop_fd` is readable
// (then `*loop_ready` is set and the wait ends early so the loop can be dispatched).
bool wait_until(Clock::time_point deadline, int wake_fd, int loop_fd, bool* loop_ready) {
  *loop_ready = false;
  // The remaining time is computed anew on each pass, so a signal that interrupts ppoll does not
  // lengthen the wait. A deadline already past becomes a zero timeout, which still polls once, so
  // a stop request is noticed even when frames run late.
  for (;;) {
    const auto remaining = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
    // ppoll wants the nanosecond part below one second, hence the split: 1.25 s becomes 1 s and
    // 250000000 ns.
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(remaining - seconds).count())};
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {loop_fd, POLLIN, 0}};
    const int ready = ::ppoll(fds, loop_fd >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    // Stop is tested first, so it wins when both descriptors are readable. A timeout and a ppoll
    // error other than EINTR both return true with `*loop_ready` false.
    if (ready > 0 && (fds[0].revents & POLLIN)) return false;
    if (ready > 0 && loop_fd >= 0 && (fds[1].revents & POLLIN)) *loop_ready = true;
    return true;
  }
}

// Black in each format's layout: luma 16 and chroma 128 in limited range, or RGB 0.
void fill_black(PipeWirePixelFormat format, std::span<std::uint8_t> out) {
  // Only the planar formats use this size. NV12 and I420 can share the two memsets at the end
  // because their chroma bytes are all 128, whether interleaved or in separate planes.
  const std::size_t luma = std::size_t{kWidth} * kHeight;
  if (format == PipeWirePixelFormat::Rgbx) {
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
      out[i] = out[i + 1] = out[i + 2] = 0;
      out[i + 3] = 255;
    }
    return;
  }
  if (format == PipeWirePixelFormat::Yuy2) {
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      out[i] = kBlackLuma;
      out[i + 1] = kNeutralChroma;
    }
    return;
  }
  std::memset(out.data(), kBlackLuma, luma);
  std::memset(out.data() + luma, kNeutralChroma, out.size() - luma);
}

// NV12's interleaved chroma split into I420's two planes.
void nv12_to_i420(std::span<const std::uint8_t> nv12, std::span<std::uint8_t> out) {
  // Both layouts hold the same number of bytes. At 1280x720 the luma takes 921600 bytes and each
  // chroma plane 230400, so U starts at offset 921600 and V at 1152000. `out` must not overlap
  // `nv12`, since the planes are copied with memcpy and then read from the source.
  const std::size_t luma = std::size_t{kWidth} * kHeight;
  const std::size_t quarter = luma / 4;
  std::memcpy(out.data(), nv12.data(), luma);
  const std::uint8_t* uv = nv12.data() + luma;
  std::uint8_t* u = out.data() + luma;
  std::uint8_t* v = u + quarter;
  for (std::size_t i = 0; i < quarter; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

std::string quoted_node() { return "\"" + std::string{kCameraLabel} + "\""; }

}  // namespace

std::string_view pixel_format_name(PipeWirePixelFormat format) {
  switch (format) {
    case PipeWirePixelFormat::Rgbx: return "RGBx";
    case PipeWirePixelFormat::Nv12: return "NV12";
    case PipeWirePixelFormat::I420: return "I420";
    case PipeWirePixelFormat::Yuy2: return "YUY2";
  }
  return "NV12";
}

std::optional<PipeWirePixelFormat> parse_pixel_format_name(std::string_view name) {
  // toupper is undefined for negative values other than EOF, so a plain char has to pass through
  // unsigned char first.
  const auto upper = [](char c) { return std::toupper(static_cast<unsigned char>(c)); };
  for (const auto format : {PipeWirePixelFormat::Rgbx, PipeWirePixelFormat::Nv12, PipeWirePixelFormat::I420,
                            PipeWirePixelFormat::Yuy2}) {
    const auto known = pixel_format_name(format);
    // The whole name must match apart from case: "nv12" is accepted, "NV12 " with a trailing space
    // is not. The length test also keeps std::equal from reading past the end of the known name.
    if (name.size() == known.size() &&
        std::equal(name.begin(), name.end(), known.begin(), [&](char a, char b) { return upper(a) == upper(b); })) {
      return format;
    }
  }
  return std::nullopt;
}

std::uint32_t pipewire_frame_bytes(PipeWirePixelFormat format) {
  // The factor is 3/2 for the formats with subsampled chroma planes below the luma and 2/2 for the
  // packed ones. At 1280x720, NV12 gives 1280 * 720 * 3 / 2 = 1382400 bytes, YUY2 2560 * 720 =
  // 1843200 and RGBx 5120 * 720 = 3686400. Multiplying before dividing keeps the result exact.
  return pipewire_frame_stride(format) * kHeight * (format == PipeWirePixelFormat::Nv12 || format == PipeWirePixelFormat::I420 ? 3 : 2) / 2;
}

// For NV12 and I420 this is the stride of the luma plane, which is why pipewire_frame_bytes adds
// the chroma through its own factor.
std::uint32_t pipewire_frame_stride(PipeWirePixelFormat format) {
  switch (format) {
    case PipeWirePixelFormat::Rgbx: return kWidth * 4;
    case PipeWirePixelFormat::Yuy2: return kWidth * 2;
    case PipeWirePixelFormat::Nv12:
    case PipeWirePixelFormat::I420: return kWidth;
  }
  return kWidth;
}

std::string pipewire_output_detail() { return "PipeWire node " + quoted_node(); }

// The thread that owns everything of PipeWire: its loop, the connection and the stream. Nothing
// outside it calls into libpipewire, so no lock is ever taken around PipeWire and neither the main
// thread nor the frame writer can wait for the daemon.
class PipeWireBridge {
 public:
  explicit PipeWireBridge(PipeWireCameraOptions options, UniqueFd wake)
      : options_(std::move(options)), wake_(std::move(wake)) {}
  // The thread holds a raw pointer to this object, so it must be joined before the members go
  // away.
  ~PipeWireBridge() { stop(); }
  PipeWireBridge(const PipeWireBridge&) = delete;
  PipeWireBridge& operator=(const PipeWireBridge&) = delete;

  // Starts the thread and waits (at most the connect timeout) until the daemon has taken the node.
  static std::expected<std::unique_ptr<PipeWireBridge>, VirtualCameraError> start(PipeWireCameraOptions options) {
    init_pipewire_once();
    // stop() writes to this eventfd and the thread only polls it. As nothing reads it, it stays
    // readable once written, so a stop requested between two waits is still seen at the next one.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(VirtualCameraError::backend("start PipeWire camera", std::strerror(errno)));
    auto bridge = std::make_unique<PipeWireBridge>(std::move(options), UniqueFd(wake));
    // The future is taken before the thread exists. Its value is empty for success or holds the
    // text of the failure.
    auto first = bridge->first_outcome_.get_future();
    try {
      bridge->thread_ = std::thread([raw = bridge.get()] { raw->run(); });
    } catch (const std::system_error& error) {
      // No thread was created, so the bridge's destructor finds nothing to join and simply
      // releases the eventfd.
      return std::unexpected(VirtualCameraError::backend("start PipeWire camera", error.code().message()));
    }
    if (first.wait_for(bridge->options_.connect_timeout) != std::future_status::ready) {
      // The thread may still be trying to connect. It is joined here before the error is returned,
      // so a failed start leaves no thread and no node behind.
      bridge->stop();
      return std::unexpected(VirtualCameraError::backend(
          "publish PipeWire node " + quoted_node(),
          "the PipeWire daemon did not answer within " +
              std::to_string(bridge->options_.connect_timeout.count()) + " ms"));
    }
    if (auto failure = first.get()) {
      bridge->stop();
      return std::unexpected(VirtualCameraError::backend("publish PipeWire node " + quoted_node(), *failure));
    }
    return bridge;
  }

  // Must be called from outside the bridge thread, which cannot join itself. After the join the
  // thread is no longer joinable, so a second call returns at once; start() relies on this when it
  // stops a bridge that is then destroyed.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  bool running() const { return !ended_.load(std::memory_order_acquire); }
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  std::uint64_t frames_sent() const { return frames_sent_.load(std::memory_order_relaxed); }

 private:
  // The thread's whole life. Exceptions are caught because one that left the thread function would
  // terminate the process, and every way out of run_loop() reaches the same teardown: stream and
  // core first, then the context, then the loop they were built on.
  void run() {
    try {
      set_current_thread_name(kPipeWireBridgeThreadName);
    } catch (...) {  // NOLINT(bugprone-empty-catch): unnamed is better than not running
    }
    try {
      run_loop();
    } catch (const std::exception& error) {
      log::error(kLinuxCameraLogTarget, std::string("PipeWire camera failed: ") + error.what());
    } catch (...) {
      log::error(kLinuxCameraLogTarget, "PipeWire camera failed");
    }
    disconnect();
    if (context_) pw_context_destroy(context_);
    context_ = nullptr;
    if (loop_) {
      pw_loop_leave(loop_);
      pw_loop_destroy(loop_);
    }
    loop_ = nullptr;
    // Counts only if nothing was reported before, for example when an exception or a stop came
    // before the node was published. Without it start() would wait out its full timeout.
    report_first(std::string("the camera thread ended"));
    connected_.store(false, std::memory_order_release);
    // Stored last, so that a caller who sees running() turn false knows the PipeWire objects have
    // already been torn down.
    ended_.store(true, std::memory_order_release);
  }

  // A promise takes one value and throws on a second, hence the guard. The flag also tells the
  // loop which phase it is in: before the first report a failure ends the thread and fails the
  // install, afterwards it leads to a retry.
  void report_first(std::optional<std::string> failure) {
    if (first_reported_) return;
    first_reported_ = true;
    first_outcome_.set_value(std::move(failure));
  }

  // Each pass connects if due, turns the callbacks' flags into reports and log lines, tears down a
  // broken connection, then waits and perhaps triggers a frame. Returning ends the thread; run()
  // does the cleanup, so the early returns free nothing themselves.
  void run_loop() {
    loop_ = pw_loop_new(nullptr);
    if (loop_ == nullptr) {
      report_first("cannot create a PipeWire loop: " + std::string(std::strerror(errno)));
      return;
    }
    pw_loop_enter(loop_);
    context_ = pw_context_new(loop_, nullptr, 0);
    if (context_ == nullptr) {
      report_first("cannot create a PipeWire context: " + std::string(std::strerror(errno)));
      return;
    }
    reader_ = std::make_unique<RingReader>(options_.ring_path);
    nv12_.resize(kCameraFormat.frame_bytes());

    // Integer division: at 30 frames per second the interval is 33333333 ns.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / kCameraFormat.fps);
    bool outage_logged = false;
    auto next_frame = Clock::now();
    // The first retry time is now, so the first pass connects without waiting.
    auto next_retry = next_frame;
    for (;;) {
      // Reconnect on this thread only; a first failure fails the install.
      if (core_ == nullptr && Clock::now() >= next_retry) {
        if (auto failure = connect()) {
          if (!first_reported_) {
            report_first(failure);
            return;
          }
          if (!outage_logged) {
            log::warn(kLinuxCameraLogTarget, "PipeWire daemon unavailable, retrying: " + *failure);
            outage_logged = true;
          }
          next_retry = Clock::now() + options_.retry_interval;
        }
      }
      // A successful connect() has only sent the request; the node counts as published once
      // on_state() sees the stream paused or streaming. connected_ is still false at that moment,
      // which makes this block run once per connection. The relaxed load is enough because only
      // this thread writes the flag.
      if (published_ && !connected_.load(std::memory_order_relaxed)) {
        connected_.store(true, std::memory_order_release);
        if (!first_reported_) {
          report_first(std::nullopt);
        } else {
          log::info(kLinuxCameraLogTarget, "Camera output resumed on " + pipewire_output_detail());
        }
        outage_logged = false;
      }
      // The teardown happens here and not in the callbacks that set broken_, because those run
      // inside calls into the very stream or core that disconnect() destroys.
      if (broken_) {
        const std::string why = broken_reason_;
        disconnect();
        if (!first_reported_) {
          report_first(why);
          return;
        }
        if (!outage_logged) {
          log::warn(kLinuxCameraLogTarget, "PipeWire daemon went away, reconnecting: " + why);
          outage_logged = true;
        }
        next_retry = Clock::now() + options_.retry_interval;
      }

      auto deadline = next_frame;
      // While disconnected the wait also ends at the retry time, which may come before the next
      // frame time.
      if (core_ == nullptr) deadline = std::min(deadline, next_retry);
      bool loop_ready = false;
      if (!wait_until(deadline, wake_.get(), pw_loop_get_fd(loop_), &loop_ready)) return;
      // The zero timeout handles what is ready without blocking, so the only place this loop
      // sleeps is wait_until(), where a stop request can wake it.
      if (loop_ready) pw_loop_iterate(loop_, 0);
      const auto now = Clock::now();
      // The wait ended early, for PipeWire events or a retry, and no frame is due yet.
      if (now < next_frame) continue;
      // Advancing from the scheduled time rather than from `now` keeps small delays from adding
      // up: a frame due at 100 ms but handled at 105 ms is still followed by one at about 133 ms.
      // If it is handled at 250 ms, the schedule restarts at 250 ms, giving one immediate frame
      // instead of four late ones.
      next_frame += interval;
      if (next_frame < now) next_frame = now;  // after a stall, no burst of catch-up frames
      // The stream is the driver of its consumers: one process cycle per frame.
      if (stream_ != nullptr && streaming_) pw_stream_trigger_process(stream_);
    }
  }

  // Connects and creates the node; an error text when the daemon cannot be reached.
  std::optional<std::string> connect() {
    // Flags from an earlier connection must be cleared first, or the loop would take them for news
    // about this one. A nullopt result means the request was sent, not that the node exists yet.
    broken_ = false;
    broken_reason_.clear();
    published_ = false;
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) return "cannot connect to the PipeWire daemon: " + std::string(std::strerror(errno));
    // One static table serves every connection; the bridge reaches the callback through `data`.
    // PipeWire passes errors as negative errno values, hence the sign change for strerror.
    static const pw_core_events core_events = [] {
      pw_core_events events{};
      events.version = PW_VERSION_CORE_EVENTS;
      events.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<PipeWireBridge*>(data);
        // Only the connection's own errors matter: the stream reports its own through its state.
        if (id != PW_ID_CORE) return;
        self->broken_ = true;
        self->broken_reason_ = std::string(message ? message : "") + " (" + std::strerror(-res) + ")";
      };
      return events;
    }();
    // The hook is a member reused by each reconnect, so its old list links are cleared before it
    // is added again.
    spa_zero(core_listener_);
    pw_core_add_listener(core_, &core_listener_, &core_events, this);

    // The media class is what makes the node appear as a video source to consumers. The key and
    // value list must end with nullptr. The properties copy their strings, so the temporary string
    // may go at the end of the statement, and pw_stream_new takes ownership of `props`.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                                             PW_KEY_NODE_DESCRIPTION, std::string{kCameraLabel}.c_str(),
                                             PW_KEY_NODE_NAME, options_.node_name.c_str(), nullptr);
    stream_ = pw_stream_new(core_, std::string{kCameraLabel}.c_str(), props);
    if (stream_ == nullptr) {
      const std::string why = std::strerror(errno);
      disconnect();
      return "cannot create the PipeWire stream: " + why;
    }
    static const pw_stream_events stream_events = [] {
      pw_stream_events events{};
      events.version = PW_VERSION_STREAM_EVENTS;
      events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<PipeWireBridge*>(data)->on_state(state, error);
      };
      events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireBridge*>(data)->on_param(id, param);
      };
      events.process = [](void* data) { static_cast<PipeWireBridge*>(data)->on_process(); };
      return events;
    }();
    spa_zero(stream_listener_);
    pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

    // The format pods are built inside this buffer and `params` holds pointers into it, so it must
    // stay alive until pw_stream_connect has returned.
    std::uint8_t buffer[2048];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    std::vector<const spa_pod*> params;
    for (const auto format : options_.formats) {
      spa_video_info_raw info{};
      info.format = spa_format(format);
      info.size = spa_rectangle{kWidth, kHeight};
      info.framerate = spa_fraction{kCameraFormat.fps, 1};
      // Exactly what is sent: full-range RGB, or YUV re-encoded in BT.601, limited range. The primaries
      // and transfer are the ring's (nothing converts them).
      const bool rgb = format == PipeWirePixelFormat::Rgbx;
      info.color_range = rgb ? SPA_VIDEO_COLOR_RANGE_0_255 : SPA_VIDEO_COLOR_RANGE_16_235;
      info.color_matrix = rgb ? SPA_VIDEO_COLOR_MATRIX_RGB : SPA_VIDEO_COLOR_MATRIX_BT601;
      info.transfer_function = SPA_VIDEO_TRANSFER_BT709;
      info.color_primaries = SPA_VIDEO_COLOR_PRIMARIES_BT709;
      params.push_back(spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
    }
    // The driver flag lets the loop set the pace with pw_stream_trigger_process, and the mapping
    // flag gives on_process() a pointer to write through. Without the real-time process flag,
    // PipeWire calls process on the loop's thread, so the callbacks and the loop share plain
    // members without a lock.
    const int connected =
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          const_cast<const spa_pod**>(params.data()), static_cast<std::uint32_t>(params.size()));
    if (connected < 0) {
      disconnect();
      return "cannot publish the PipeWire node: " + std::string(std::strerror(-connected));
    }
    return std::nullopt;
  }

  // Also called for a connection that was only partly set up, and again at thread end, hence the
  // null checks. Each listener is removed before its object is destroyed, so the teardown does not
  // call back into the bridge and mark it broken. Clearing connected_ makes the next publication
  // be reported as a resumption.
  void disconnect() {
    if (stream_ != nullptr) {
      spa_hook_remove(&stream_listener_);
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_ != nullptr) {
      spa_hook_remove(&core_listener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    published_ = false;
    streaming_ = false;
    broken_ = false;
    format_.reset();
    connected_.store(false, std::memory_order_release);
  }

  void on_state(pw_stream_state state, const char* error) {
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        broken_ = true;
        broken_reason_ = error ? error : "stream error";
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        // Unconnected is also the state a stream starts in, so it means a loss only after the node
        // was published. A reason already given by the core error is kept, as it says more than
        // this one.
        if (published_) {
          broken_ = true;
          if (broken_reason_.empty()) broken_reason_ = "the node was removed";
        }
        break;
      case PW_STREAM_STATE_CONNECTING: break;
      // Paused means the node exists but no consumer is pulling frames: enough for the install to
      // succeed, while the loop stops triggering until the stream is streaming.
      case PW_STREAM_STATE_PAUSED:
        published_ = true;
        streaming_ = false;
        break;
      case PW_STREAM_STATE_STREAMING:
        published_ = true;
        streaming_ = true;
        break;
    }
  }

  void on_param(std::uint32_t id, const spa_pod* param) {
    // A null param withdraws the format; the last one is then kept until another is negotiated or
    // the connection ends.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    auto format = from_spa(info.format);
    if (!format) return;
    format_ = format;
    log::info(kLinuxCameraLogTarget, "PipeWire camera consumer takes " + std::string(pixel_format_name(*format)) +
                                         " 1280x720 at 30 fps");

    // Buffers are sized for exactly one picture of the chosen format, for YUY2 1843200 bytes with
    // a stride of 2560. One block is requested even for the planar formats, because on_process()
    // writes all planes one after another into the first data entry. The count is four, within a
    // range of two to eight.
    const auto size = static_cast<std::int32_t>(pipewire_frame_bytes(*format));
    const auto stride = static_cast<std::int32_t>(pipewire_frame_stride(*format));
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(stream_, params, 1);
  }

  // One frame for a consumer: the newest ring frame in the negotiated format, or black.
  void on_process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    // No buffer is free, so this frame is dropped and not counted.
    if (buffer == nullptr) return;
    spa_data& data = buffer->buffer->datas[0];
    const auto format = format_.value_or(PipeWirePixelFormat::Nv12);
    const std::uint32_t bytes = pipewire_frame_bytes(format);
    // A buffer that cannot hold the picture is still queued, as an empty one; keeping it would
    // take it out of the stream's pool.
    if (data.data == nullptr || data.maxsize < bytes) {
      data.chunk->size = 0;
      pw_stream_queue_buffer(stream_, buffer);
      return;
    }
    std::span<std::uint8_t> out(static_cast<std::uint8_t*>(data.data), bytes);
    bool have_frame = false;
    if (format == PipeWirePixelFormat::Nv12) {
      // Straight into the consumer's buffer, re-encoded there.
      have_frame = reader_->read_latest(out, kWidth, kHeight) && nv12_bt709_to_bt601(out, kWidth, kHeight);
    } else if (reader_->read_latest(nv12_, kWidth, kHeight)) {
      if (format == PipeWirePixelFormat::Rgbx) {
        have_frame = nv12_bt709_to_rgbx(nv12_, kWidth, kHeight, out).has_value();
      } else if (!nv12_bt709_to_bt601(nv12_, kWidth, kHeight)) {
        have_frame = false;
      } else if (format == PipeWirePixelFormat::I420) {
        nv12_to_i420(nv12_, out);
        have_frame = true;
      } else {
        have_frame = nv12_to_yuyv(nv12_, kWidth, kHeight, out).has_value();
      }
    }
    // Reached when the ring has no usable frame or a conversion failed. The black picture covers
    // the whole buffer, so nothing of a partly written frame is shown.
    if (!have_frame) {
      reader_->release();
      fill_black(format, out);
    }
    data.chunk->offset = 0;
    data.chunk->size = bytes;
    data.chunk->stride = static_cast<std::int32_t>(pipewire_frame_stride(format));
    data.chunk->flags = 0;
    pw_stream_queue_buffer(stream_, buffer);
    // Black pictures count too. The number orders no other data between threads, so relaxed is
    // enough.
    frames_sent_.fetch_add(1, std::memory_order_relaxed);
  }

  PipeWireCameraOptions options_;
  UniqueFd wake_;
  std::thread thread_;
  std::promise<std::optional<std::string>> first_outcome_;
  bool first_reported_ = false;  // the thread's own
  std::atomic<bool> ended_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::uint64_t> frames_sent_{0};

  // Touched by the thread only.
  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  bool published_ = false;
  bool streaming_ = false;
  bool broken_ = false;
  std::string broken_reason_;
  std::optional<PipeWirePixelFormat> format_;
  std::unique_ptr<RingReader> reader_;
  std::vector<std::uint8_t> nv12_;
};

// Connecting alone does not prove that the daemon responds, so a sync is sent and its answer
// awaited. The call runs on the caller's thread, waits for about `timeout` at most, and frees
// everything it created before returning.
std::expected<void, std::string> pipewire_daemon_answers(std::chrono::milliseconds timeout) {
  init_pipewire_once();
  pw_loop* loop = pw_loop_new(nullptr);
  if (loop == nullptr) return std::unexpected(std::string("cannot create a PipeWire loop"));
  pw_loop_enter(loop);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  std::expected<void, std::string> result = std::unexpected(std::string("cannot create a PipeWire context"));
  if (context != nullptr) {
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
      result = std::unexpected("cannot connect to the PipeWire daemon: " + std::string(std::strerror(errno)));
    } else {
      struct State {
        int seq = 0;
        bool done = false;
        std::optional<std::string> error;
      } state;
      static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, std::uint32_t id, int seq) {
          auto* s = static_cast<State*>(data);
          // Only the answer to our own sync counts. state.seq is set before the loop is iterated,
          // and the event is delivered while iterating, so the comparison sees the right number.
          if (id == PW_ID_CORE && seq == s->seq) s->done = true;
        };
        e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
          auto* s = static_cast<State*>(data);
          if (id == PW_ID_CORE) s->error = std::string(message ? message : "") + " (" + std::strerror(-res) + ")";
        };
        return e;
      }();
      spa_hook listener{};
      pw_core_add_listener(core, &listener, &events, &state);
      state.seq = pw_core_sync(core, PW_ID_CORE, 0);
      const auto deadline = Clock::now() + timeout;
      while (!state.done && !state.error && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // At least 1 ms is passed: a remainder of 0.4 ms truncates to 0 and would spin, and a
        // negative value, possible if the deadline passes between the two clock reads, would wait
        // without limit.
        pw_loop_iterate(loop, static_cast<int>(std::max<long long>(1, left)));
      }
      if (state.done) {
        result = {};
      } else if (state.error) {
        result = std::unexpected("the PipeWire daemon refused the connection: " + *state.error);
      } else {
        result = std::unexpected("the PipeWire daemon did not answer within " + std::to_string(timeout.count()) + " ms");
      }
      // The listener points at `state` on this stack frame, so it is removed before the connection
      // is closed.
      spa_hook_remove(&listener);
      pw_core_disconnect(core);
    }
    pw_context_destroy(context);
  }
  pw_loop_leave(loop);
  pw_loop_destroy(loop);
  return result;
}

PipeWireCameraDevice::PipeWireCameraDevice(PipeWireCameraOptions options) : options_(std::move(options)) {}

PipeWireCameraDevice::~PipeWireCameraDevice() = default;

std::expected<VirtualCameraStatus, VirtualCameraError> PipeWireCameraDevice::install() {
  // A bridge that is reconnecting is still running, so an install during an outage also answers
  // Installed.
  if (bridge_ && bridge_->running()) return VirtualCameraStatus{VirtualCameraState::Installed, pipewire_output_detail()};
  // Joins a thread that ended by itself before a new one starts. If the start then fails, bridge_
  // stays empty and status() answers NotInstalled.
  bridge_.reset();
  auto bridge = PipeWireBridge::start(options_);
  if (!bridge) return std::unexpected(bridge.error());
  bridge_ = std::move(*bridge);
  std::string formats;
  for (const auto format : options_.formats) {
    if (!formats.empty()) formats += ", ";
    formats += pixel_format_name(format);
  }
  log::info(kLinuxCameraLogTarget, "Virtual camera publishing 1280x720 at 30 fps (" + formats + ") as " +
                                       pipewire_output_detail() + " (node.name " + options_.node_name + ")");
  return VirtualCameraStatus{VirtualCameraState::Installed, pipewire_output_detail()};
}

std::expected<VirtualCameraStatus, VirtualCameraError> PipeWireCameraDevice::uninstall() {
  if (bridge_) {
    // Destroying the bridge wakes and joins its thread, so the node is gone when this returns.
    bridge_.reset();
    log::info(kLinuxCameraLogTarget, "Virtual camera stopped");
  }
  return VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt};
}

VirtualCameraStatus PipeWireCameraDevice::status() {
  if (bridge_ && bridge_->running()) return {VirtualCameraState::Installed, pipewire_output_detail()};
  return {VirtualCameraState::NotInstalled, std::nullopt};
}

void PipeWireCameraDevice::stop_on_exit() { (void)uninstall(); }  // it cannot fail

// Unlike status(), this turns false during an outage while the thread keeps retrying.
bool PipeWireCameraDevice::connected() const { return bridge_ && bridge_->connected(); }

// The count belongs to the bridge: it starts again from zero with each new one and reads zero
// after an uninstall.
std::uint64_t PipeWireCameraDevice::frames_sent() const { return bridge_ ? bridge_->frames_sent() : 0; }

}  // namespace mirelvanta
