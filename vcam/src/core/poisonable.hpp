#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace mirelvanta::vcam {

// A value behind a mutex that becomes poisoned when a holder fails (an exception unwinds through its
// guard). From then on every lock() answers nothing and the caller reports the poisoned lock.
template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Nothing when poisoned; the mutex is released again before returning.
  std::optional<Guard> lock() {
    Guard guard{*this};
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>{std::move(guard)};
  }

  bool poisoned() {
    std::lock_guard hold{mutex_};
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only with mutex_ held
  T value_;
};

}  // namespace mirelvanta::vcam
