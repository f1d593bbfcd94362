#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace mirelvanta {

enum class OfferResult {
  Accepted,
  Full,    // a value is already waiting; the offered one was not taken
  Closed,  // the receiving side is gone
};

// A queue of capacity one between one sending side and one receiving side. Offering never waits;
// receiving waits for a value or for the sending side to close.
template <class T>
class SingleSlotChannel {
 public:
  // Takes `value` (moves from it) only when the answer is Accepted; otherwise the caller keeps it.
  OfferResult offer(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return OfferResult::Closed;
      if (slot_) return OfferResult::Full;
      slot_.emplace(std::move(value));
    }
    ready_.notify_one();
    return OfferResult::Accepted;
  }

  // The next value, or nothing once the sending side has closed and the slot is empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return slot_.has_value() || sender_closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    return value;
  }

  // The sending side is done: the receiver takes what is still waiting, then sees the end.
  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }

  // The receiving side is gone: later offers answer Closed, and a waiting value is released.
  void close_receiving() {
    std::optional<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped = std::move(slot_);
      slot_.reset();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace mirelvanta
