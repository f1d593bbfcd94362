#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/lifecycle.hpp"
#include "core/poisonable.hpp"
#include "core/status.hpp"
#include "core/stream_core.hpp"

namespace mirelvanta::vcam {

inline constexpr const char* kStreamPoisoned = "stream mutex poisoned";

// The source's half of the lifecycle: Start, Stop and Shutdown turned into state changes plus the
// standard events, written once against `Media` like the stream core. Descriptor checks that need
// Media Foundation objects are passed in by the caller and run inside the lifecycle lock.
template <class Media>
class SourceCore {
 public:
  using Queue = typename Media::EventQueue;
  using StreamRef = typename Media::StreamRef;
  using Stream = StreamCore<Media>;

  SourceCore(Media media, Queue queue, std::shared_ptr<Stream> stream, StreamRef stream_ref)
      : media_(std::move(media)), queue_(std::move(queue)), stream_(std::move(stream)), stream_ref_(std::move(stream_ref)) {}
  SourceCore(const SourceCore&) = delete;
  SourceCore& operator=(const SourceCore&) = delete;

  Queue& queue() { return queue_; }
  const std::shared_ptr<Stream>& stream() const { return stream_; }
  Poisonable<std::optional<StreamRef>>& stream_lock() { return stream_ref_; }

  // Every method but Shutdown begins with this guard.
  template <class Body>
  Status guarded(Body&& body) {
    return with_lifecycle(stream_->lifecycle(), [&](SourceLifecycle&) { return std::forward<Body>(body)(); });
  }

  template <class Wait>
  Status get_event(Wait&& wait) {
    Queue queue{};
    if (Status s = guarded([&] {
          queue = queue_;
          return Status{hresult::kOk};
        });
        s.failed()) {
      return s;
    }
    return std::forward<Wait>(wait)(queue);
  }

  // `check` validates the caller's presentation descriptor (a failure leaves everything unchanged).
  template <class Check>
  Status start(Check&& check) {
    return with_lifecycle(stream_->lifecycle(), [&](SourceLifecycle& lifecycle) -> Status {
      if (Status s = std::forward<Check>(check)(); s.failed()) return s;

      typename Media::StreamUnknown stream{};
      {
        auto guard = stream_ref_.lock();
        if (!guard) return {hresult::kFail, kStreamPoisoned};
        if (!**guard) return hresult::kShutdown;
        if (Status s = media_.resolve_stream(***guard, stream); s.failed()) return s;
      }

      const std::int64_t time = media_.system_time();
      const std::uint32_t announcement = lifecycle.announced ? media_event::kUpdatedStream : media_event::kNewStream;
      if (Status s = media_.queue_stream_event(queue_, announcement, stream); s.failed()) return s;
      if (Status s = media_.queue_time_event(stream_->queue(), media_event::kStreamStarted, time); s.failed()) {
        return s;
      }
      if (Status s = media_.queue_time_event(queue_, media_event::kSourceStarted, time); s.failed()) return s;

      lifecycle.announced = true;
      lifecycle.state = LifecycleState::Running;
      return stream_->deliver_pending();
    });
  }

  Status stop() {
    return with_lifecycle(stream_->lifecycle(), [&](SourceLifecycle& lifecycle) -> Status {
      lifecycle.state = LifecycleState::Stopped;
      if (Status s = stream_->flush_pending(); s.failed()) return s;
      if (Status s = media_.queue_plain_event(stream_->queue(), media_event::kStreamStopped); s.failed()) return s;
      return media_.queue_plain_event(queue_, media_event::kSourceStopped);
    });
  }

  // Not guarded: a second Shutdown answers S_OK. The three releases run regardless of each other.
  Status shutdown() {
    auto guard = stream_->lifecycle().lock();
    if (!guard) return {hresult::kFail, kLifecyclePoisoned};
    if ((*guard)->state == LifecycleState::ShutDown) return hresult::kOk;
    (*guard)->state = LifecycleState::ShutDown;

    const Status queue_result = media_.shutdown_queue(queue_);
    const Status stream_result = stream_->shutdown();
    bool stream_poisoned = false;
    if (auto stream = stream_ref_.lock()) {
      (*stream)->reset();
    } else {
      stream_poisoned = true;
    }
    if (stream_poisoned) return {hresult::kFail, kStreamPoisoned};
    if (queue_result.failed()) return queue_result;
    return stream_result;
  }

 private:
  Media media_;
  Queue queue_;
  std::shared_ptr<Stream> stream_;
  Poisonable<std::optional<StreamRef>> stream_ref_;
};

}  // namespace mirelvanta::vcam
