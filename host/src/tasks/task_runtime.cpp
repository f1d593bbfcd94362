#include "tasks/task_runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "common/thread_name.hpp"
#include "logging/log.hpp"

namespace mirelvanta::tasks {

namespace {

constexpr std::string_view kLogTarget = "mirelvanta_app_lib::tasks";

}  // namespace

TaskRuntime::TaskRuntime(RuntimeOptions options) : options_(options) {
  const std::size_t count = std::max<std::size_t>(1, options_.workers);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    workers_pool_.queue.push_back(std::move(task));
  }
  workers_pool_.wake.notify_one();
  return true;
}

bool TaskRuntime::spawn_blocking(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  blocking_pool_.queue.push_back(std::move(task));
  // Join threads that retired since the last call, so that their handles do not pile up.
  for (const auto id : retired_blocking_) {
    const auto it = std::find_if(blocking_threads_.begin(), blocking_threads_.end(),
                                 [id](const std::thread& t) { return t.get_id() == id; });
    if (it != blocking_threads_.end()) {
      it->join();  // it has left its loop; the join returns at once
      blocking_threads_.erase(it);
    }
  }
  retired_blocking_.clear();
  if (idle_blocking_ >= blocking_pool_.queue.size()) {
    blocking_pool_.wake.notify_one();
  } else if (blocking_threads_.size() < std::max<std::size_t>(1, options_.max_blocking_threads)) {
    blocking_threads_.emplace_back([this] { blocking_loop(); });
  }
  // else: every thread is busy and the pool is full; the task waits in the queue.
  return true;
}

void TaskRuntime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(workers_);
    for (auto& t : blocking_threads_) threads.push_back(std::move(t));
    blocking_threads_.clear();
    retired_blocking_.clear();
  }
  workers_pool_.wake.notify_all();
  blocking_pool_.wake.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void TaskRuntime::run(Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kLogTarget, std::string{"Task failed: "} + e.what());
  } catch (...) {
    log::error(kLogTarget, "Task failed: unknown exception");
  }
}

void TaskRuntime::worker_loop() {
  set_current_thread_name(kWorkerThreadName);
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      workers_pool_.wake.wait(lock, [this] { return stopping_ || !workers_pool_.queue.empty(); });
      // Queued work still runs after shutdown begins; the loop ends once the queue is empty.
      if (workers_pool_.queue.empty()) return;
      task = std::move(workers_pool_.queue.front());
      workers_pool_.queue.pop_front();
    }
    run(task);
  }
}

void TaskRuntime::blocking_loop() {
  set_current_thread_name(kBlockingThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (blocking_pool_.queue.empty()) {
      if (stopping_) return;
      ++idle_blocking_;
      const bool woken = blocking_pool_.wake.wait_for(lock, options_.blocking_keep_alive, [this] {
        return stopping_ || !blocking_pool_.queue.empty();
      });
      --idle_blocking_;
      if (!woken) {
        retired_blocking_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    Task task = std::move(blocking_pool_.queue.front());
    blocking_pool_.queue.pop_front();
    lock.unlock();
    run(task);
    task = nullptr;  // release what the task captured before waiting again
    lock.lock();
  }
}

}  // namespace mirelvanta::tasks
