#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirelvanta::windows_camera {

// An unbounded channel with many senders and one receiver. Sending fails once the receiver is gone;
// receiving answers nothing once every sender is gone and the queue is empty. Whatever is still queued
// when the receiver goes is dropped with it.
template <class T>
class RequestChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 1;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
      std::lock_guard lock{state_->mutex};
      ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      {
        std::lock_guard lock{state_->mutex};
        --state_->senders;
      }
      state_->ready.notify_all();
    }
    // False (and the value dropped) when the receiver is gone.
    bool send(T value) {
      {
        std::lock_guard lock{state_->mutex};
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->ready.notify_one();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> dropped;
      std::lock_guard lock{state_->mutex};
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    // Waits for the next value; nothing once every sender is gone.
    std::optional<T> receive() {
      std::unique_lock lock{state_->mutex};
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      std::optional<T> value{std::move(state_->queue.front())};
      state_->queue.pop_front();
      return value;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender{state}, Receiver{state}};
  }
};

}  // namespace mirelvanta::windows_camera
