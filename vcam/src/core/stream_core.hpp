#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/frame.hpp"
#include "core/lifecycle.hpp"
#include "core/poisonable.hpp"
#include "core/status.hpp"
#include "frame_ring/ring_reader.hpp"

namespace mirelvanta::vcam {

inline constexpr const char* kSourcePoisoned = "source mutex poisoned";
inline constexpr const char* kRingPoisoned = "ring mutex poisoned";
inline constexpr const char* kRequestPoisoned = "request mutex poisoned";

// MF_STREAM_STATE values.
namespace stream_state {
inline constexpr std::uint32_t kStopped = 0;
inline constexpr std::uint32_t kPaused = 1;
inline constexpr std::uint32_t kRunning = 2;
}  // namespace stream_state

// The shared state behind the one media stream: its event queue, the pending requests, the ring reader
// and the way back to the source. Written once against `Media`, the handful of Media Foundation
// operations it needs: the DLL instantiates it with Media Foundation itself, the native tests with
// substitutes.
//
// Lock order: lifecycle, then either request followed by ring, or ring alone, or source alone.
template <class Media>
class StreamCore {
 public:
  using Queue = typename Media::EventQueue;
  using DescriptorRef = typename Media::DescriptorRef;
  using SourceRef = typename Media::SourceRef;
  using TokenRef = typename Media::TokenRef;
  using Token = typename Media::Token;
  using TokenPtr = typename Media::TokenPtr;

  // The queue, the descriptor reference and the reader (which opens the file only on its first read).
  static Status create(Media media, typename Media::DescriptorPtr descriptor, std::shared_ptr<LifecycleLock> lifecycle,
                       std::filesystem::path ring_path, std::shared_ptr<StreamCore>& out) {
    Queue queue{};
    if (Status s = media.create_event_queue(queue); s.failed()) return s;
    DescriptorRef descriptor_ref{};
    if (Status s = media.make_descriptor_ref(descriptor, descriptor_ref); s.failed()) return s;
    out = std::shared_ptr<StreamCore>(new StreamCore(std::move(media), std::move(queue), std::move(descriptor_ref),
                                                     std::move(lifecycle), std::move(ring_path)));
    return hresult::kOk;
  }

  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  LifecycleLock& lifecycle() const { return *lifecycle_; }
  Queue& queue() { return queue_; }
  Media& media() { return media_; }
  DescriptorRef& descriptor_ref() { return descriptor_ref_; }

  // --- used by the source, with the lifecycle lock held -------------------------------------------

  Status set_source(SourceRef source) {
    auto guard = source_.lock();
    if (!guard) return {hresult::kFail, kSourcePoisoned};
    **guard = std::move(source);
    return hresult::kOk;
  }

  // One sample for every queued request, oldest first; entries behind a failed one stay queued.
  Status deliver_pending() {
    auto requests = requests_.lock();
    if (!requests) return {hresult::kFail, kRequestPoisoned};
    while (!(*requests)->empty()) {
      // Resolved in place, then popped, which releases the reference before the sample goes out. (Not
      // moved into a local std::optional first: GCC 12 at -O3 then reports a false -Wmaybe-uninitialized
      // in that local's destructor, GCC bug 80635.)
      Token token{};
      Status resolved = hresult::kOk;
      if (auto& entry = (*requests)->front()) resolved = media_.resolve_token(*entry, token);
      (*requests)->pop_front();
      if (resolved.failed()) return resolved;
      if (Status s = deliver_sample(Media::pointer(token)); s.failed()) return s;
    }
    return hresult::kOk;
  }

  Status flush_pending() {
    auto requests = requests_.lock();
    if (!requests) return {hresult::kFail, kRequestPoisoned};
    (*requests)->clear();
    return hresult::kOk;
  }

  // The final release of the stream's resources; the source has already set ShutDown.
  Status shutdown() {
    media_.shutdown_queue(queue_);  // its result does not matter: the queue is done with either way
    if (Status s = flush_pending(); s.failed()) return s;
    {
      auto reader = reader_.lock();
      if (!reader) return {hresult::kFail, kRingPoisoned};
      (*reader)->release();
    }
    auto source = source_.lock();
    if (!source) return {hresult::kFail, kSourcePoisoned};
    (*source)->reset();
    return hresult::kOk;
  }

  // --- the stream's own COM methods ------------------------------------------------------------------

  // Waits outside the lifecycle lock, so that a blocked event reader never stalls the other methods.
  template <class Wait>
  Status get_event(Wait&& wait) {
    Queue queue{};
    if (Status s = with_lifecycle(*lifecycle_, [&](SourceLifecycle&) {
          queue = queue_;
          return Status{hresult::kOk};
        });
        s.failed()) {
      return s;
    }
    return std::forward<Wait>(wait)(queue);
  }

  // BeginGetEvent, EndGetEvent and QueueEvent: forwarded to the queue with the lifecycle lock held.
  template <class Call>
  Status with_queue(Call&& call) {
    return with_lifecycle(*lifecycle_, [&](SourceLifecycle&) { return std::forward<Call>(call)(queue_); });
  }

  Status get_media_source(typename Media::SourceOut out) {
    return with_lifecycle(*lifecycle_, [&](SourceLifecycle&) -> Status {
      auto source = source_.lock();
      if (!source) return {hresult::kFail, kSourcePoisoned};
      if (!**source) return hresult::kShutdown;
      return media_.resolve_source(***source, out);
    });
  }

  Status get_stream_descriptor(typename Media::DescriptorOut out) {
    return with_lifecycle(*lifecycle_,
                          [&](SourceLifecycle&) { return media_.resolve_descriptor(descriptor_ref_, out); });
  }

  Status request_sample(TokenPtr token) {
    return with_lifecycle(*lifecycle_, [&](SourceLifecycle& lifecycle) -> Status {
      switch (lifecycle.state) {
        case LifecycleState::Stopped: return hresult::kWrongState;
        case LifecycleState::Running: return deliver_sample(token);
        case LifecycleState::Paused: {
          auto requests = requests_.lock();
          if (!requests) return {hresult::kFail, kRequestPoisoned};
          std::optional<TokenRef> entry;
          if (token != TokenPtr{}) {
            TokenRef ref{};
            if (Status s = media_.make_token_ref(token, ref); s.failed()) return s;
            entry = std::move(ref);
          }
          (*requests)->push_back(std::move(entry));
          return hresult::kOk;
        }
        case LifecycleState::ShutDown: break;
      }
      return hresult::kShutdown;
    });
  }

  // Changes only the shared state: no event is queued and `announced` stays as it is.
  Status set_stream_state(std::uint32_t value) {
    return with_lifecycle(*lifecycle_, [&](SourceLifecycle& lifecycle) -> Status {
      switch (value) {
        case stream_state::kStopped:
          lifecycle.state = LifecycleState::Stopped;
          return flush_pending();
        case stream_state::kPaused:
          if (lifecycle.state == LifecycleState::Stopped) return hresult::kInvalidStateTransition;
          lifecycle.state = LifecycleState::Paused;
          return hresult::kOk;
        case stream_state::kRunning:
          lifecycle.state = LifecycleState::Running;
          return deliver_pending();
        default: return hresult::kInvalidArg;
      }
    });
  }

  Status get_stream_state(std::uint32_t& value) {
    return with_lifecycle(*lifecycle_, [&](SourceLifecycle& lifecycle) {
      value = lifecycle.state == LifecycleState::Running  ? stream_state::kRunning
              : lifecycle.state == LifecycleState::Paused ? stream_state::kPaused
                                                          : stream_state::kStopped;
      return Status{hresult::kOk};
    });
  }

  // Test and diagnostics access: whether the ring file is mapped right now.
  std::optional<bool> ring_mapped() {
    auto reader = reader_.lock();
    if (!reader) return std::nullopt;
    return (*reader)->mapped();
  }
  Poisonable<RingReader>& ring_lock() { return reader_; }
  Poisonable<std::deque<std::optional<TokenRef>>>& request_lock() { return requests_; }
  Poisonable<std::optional<SourceRef>>& source_lock() { return source_; }

 private:
  StreamCore(Media media, Queue queue, DescriptorRef descriptor_ref, std::shared_ptr<LifecycleLock> lifecycle,
             std::filesystem::path ring_path)
      : media_(std::move(media)),
        queue_(std::move(queue)),
        descriptor_ref_(std::move(descriptor_ref)),
        lifecycle_(std::move(lifecycle)),
        reader_(std::move(ring_path)) {}

  // One sample, stamped before any buffer work: the newest ring frame, or black. The caller holds the
  // lifecycle lock (and, when draining, the request lock).
  Status deliver_sample(TokenPtr token) {
    auto reader = reader_.lock();
    if (!reader) return {hresult::kFail, kRingPoisoned};
    const std::int64_t time = media_.system_time();

    typename Media::Buffer buffer{};
    if (Status s = media_.create_buffer(kFrameBytes, buffer); s.failed()) return s;
    std::uint8_t* bytes = nullptr;
    if (Status s = media_.lock_buffer(buffer, bytes); s.failed()) return s;
    copy_ring_frame_or_black(**reader, std::span<std::uint8_t>{bytes, kFrameBytes});
    if (Status s = media_.unlock_buffer(buffer); s.failed()) return s;
    if (Status s = media_.set_current_length(buffer, kFrameBytes); s.failed()) return s;

    typename Media::Sample sample{};
    if (Status s = media_.create_sample(sample); s.failed()) return s;
    if (Status s = media_.add_buffer(sample, buffer); s.failed()) return s;
    if (Status s = media_.set_sample_time(sample, time); s.failed()) return s;
    if (Status s = media_.set_sample_duration(sample, kSampleDuration); s.failed()) return s;
    if (token != TokenPtr{}) {
      if (Status s = media_.set_token(sample, token); s.failed()) return s;
    }
    return media_.queue_sample(queue_, sample);
  }

  Media media_;
  Queue queue_;
  DescriptorRef descriptor_ref_;
  std::shared_ptr<LifecycleLock> lifecycle_;
  Poisonable<std::optional<SourceRef>> source_;
  Poisonable<RingReader> reader_;
  Poisonable<std::deque<std::optional<TokenRef>>> requests_;
};

}  // namespace mirelvanta::vcam
