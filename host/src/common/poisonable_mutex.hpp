#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace mirelvanta {

enum class LockFailure {
  Poisoned,    // an earlier holder failed while holding the lock; the value may be half-changed
  WouldBlock,  // try_lock only: someone else holds the lock
};

// A mutex around a value that remembers a holder that failed: a guard destroyed while an exception
// unwinds through it poisons the mutex, and every later lock answers LockFailure::Poisoned instead of
// a guard. Nothing clears the poison; each user answers that case with its own error.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true, std::memory_order_release);
      std::exchange(owner_, nullptr)->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    int exceptions_at_lock_;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the lock.
  std::expected<Guard, LockFailure> lock() {
    mutex_.lock();
    return checked();
  }

  // Takes the lock only if it is free right now.
  std::expected<Guard, LockFailure> try_lock() {
    if (!mutex_.try_lock()) return std::unexpected(LockFailure::WouldBlock);
    return checked();
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::expected<Guard, LockFailure> checked() {
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::unexpected(LockFailure::Poisoned);
    }
    return Guard(this);
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace mirelvanta
