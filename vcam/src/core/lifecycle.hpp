#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/poisonable.hpp"
#include "core/status.hpp"

namespace mirelvanta::vcam {

enum class LifecycleState : std::uint32_t { Stopped = 0, Running = 1, Paused = 2, ShutDown = 3 };

// Shared by the source and its stream; guarded by the lifecycle lock.
struct SourceLifecycle {
  bool announced = false;
  LifecycleState state = LifecycleState::Stopped;
};

using LifecycleLock = Poisonable<SourceLifecycle>;

inline constexpr const char* kLifecyclePoisoned = "lifecycle mutex poisoned";

// The guard every COM method but Shutdown begins with: the body runs with the lifecycle lock held,
// unless the lock is poisoned or the source has been shut down.
template <class Body>
Status with_lifecycle(LifecycleLock& lock, Body&& body) {
  auto guard = lock.lock();
  if (!guard) return {hresult::kFail, kLifecyclePoisoned};
  if ((*guard)->state == LifecycleState::ShutDown) return hresult::kShutdown;
  return std::forward<Body>(body)(**guard);
}

// Media event types this source queues (MediaEventType values).
namespace media_event {
inline constexpr std::uint32_t kSourceStarted = 201;
inline constexpr std::uint32_t kStreamStarted = 202;
inline constexpr std::uint32_t kNewStream = 205;
inline constexpr std::uint32_t kUpdatedStream = 206;
inline constexpr std::uint32_t kSourceStopped = 207;
inline constexpr std::uint32_t kStreamStopped = 208;
inline constexpr std::uint32_t kMediaSample = 213;
}  // namespace media_event

}  // namespace mirelvanta::vcam
