/*
 * Runs the client's worker thread and takes the client down in order. Tasks from post run one
 * after another on that thread; those from post_after wait in a map sorted by due time until the
 * loop moves them to the same queue. Shutdown first takes the flow and closes its listener, then
 * stops the transport, and only then tells the worker to stop, because transport completions may
 * still post. The loop also checks once a second for an expired flow.
 */
#include "signin/client.hpp"

#include <atomic>

#include "common/thread_name.hpp"
#include "signin/client_support.hpp"

namespace mirelvanta::signin {

using namespace detail;  // NOLINT(google-build-using-namespace): the client's own helpers


SignInClient::SignInClient(SignInClientOptions options)
    : config_(std::move(options.config)),
      store_(std::move(options.store)),
      browser_(std::move(options.browser)),
      events_(options.events),
      now_(options.now ? std::move(options.now) : SteadyNow{[] { return std::chrono::steady_clock::now(); }}) {
  transport_ = std::make_unique<HttpTransport>(config_.ca_file);
  worker_ = std::thread([this] { worker_loop(); });
}

SignInClient::~SignInClient() { shutdown(); }

void SignInClient::shutdown() {
  // Only the first caller gets past; the destructor after an explicit shutdown() finds nothing to
  // do.
  if (closed_.exchange(true)) return;
  std::optional<Flow> flow;
  {
    std::lock_guard lock(flow_mutex_);
    flow = std::move(flow_);
    // A moved-from optional still holds a value; the reset is what marks the flow as gone.
    flow_.reset();
  }
  if (flow && flow->listener) flow->listener->close();
  transport_->shutdown();  // aborts what still runs; their completions may still post work
  {
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// ---- worker ----

void SignInClient::post(std::function<void()> task) {
  {
    std::lock_guard lock(worker_mutex_);
    if (stopping_) return;  // shut down: what the task would answer is dropped with it
    tasks_.push_back(std::move(task));
  }
  worker_wake_.notify_one();
}

void SignInClient::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(worker_mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  worker_wake_.notify_one();
}

void SignInClient::worker_loop() {
  set_current_thread_name("signin-worker");
  auto next_expiry_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    // Tasks go before due timers and both before the stop test, so work queued before stopping_
    // was set still runs.
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, since it may call post, which takes this non-recursive
      // mutex.
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::error(kLogTarget, std::string("Sign-in task failed: ") + e.what());
      } catch (...) {
        log::error(kLogTarget, "Sign-in task failed");
      }
      lock.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      tasks_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
      continue;
    }
    if (stopping_) {
      // Listeners waiting out their grace close now.
      std::vector<std::function<void()>> left;
      for (auto& [when, task] : timers_) left.push_back(std::move(task));
      timers_.clear();
      lock.unlock();
      for (auto& task : left) task();
      return;
    }
    if (now >= next_expiry_check) {
      next_expiry_check = now + std::chrono::seconds(1);
      lock.unlock();
      check_expiry();
      lock.lock();
      continue;
    }
    auto wake = next_expiry_check;
    // With the check due in 700 ms and a timer in 200 ms it sleeps 200; a spurious wake only goes
    // round the loop again.
    if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first);
    worker_wake_.wait_until(lock, wake);
  }
}

// Needs a running worker and another thread as caller: the wait ends only once the posted task has
// run.
void SignInClient::drain() {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  post([&] {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

// ---- events ----

void SignInClient::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (events_ == nullptr) return;
  if (auto sent = events_->emit_to_all(event, payload); !sent) {
    log::warn(kLogTarget, "Failed to emit " + std::string(event) + ": " + sent.error());
  }
}

void SignInClient::emit_error(const SignInError& error) { emit(kErrorEvent, error.to_json()); }

// ---- flow ----

std::optional<SignInClient::Flow> SignInClient::end_flow_locked(std::uint64_t flow_id) {
  // The caller must hold flow_mutex_. An id that no longer matches leaves the current flow alone,
  // so a late end for flow 3 cannot take flow 4.
  if (!flow_ || (flow_id != 0 && flow_->id != flow_id)) return std::nullopt;
  std::optional<Flow> ended = std::move(flow_);
  flow_.reset();
  return ended;
}

void SignInClient::close_listener_later(const std::shared_ptr<LoopbackListener>& listener,
                                        std::chrono::milliseconds grace) {
  if (!listener) return;
  if (grace.count() == 0) {
    post([listener] { listener->close(); });
  } else {
    post_after(grace, [listener] { listener->close(); });
  }
}


// Keys count up from 2^40, above the 32-bit request ids, so the two do not meet in the transport.
std::uint64_t SignInClient::internal_key() {
  std::lock_guard lock(streams_mutex_);
  return next_internal_key_++;
}

}  // namespace mirelvanta::signin
