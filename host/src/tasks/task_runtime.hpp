#pragma once

// The host's task runtime. Asynchronous commands run on a fixed pool of "host-worker" threads, so
// that several are in flight at once while the main thread stays free. Long blocking jobs (the
// start-up activation of the virtual camera) go to a separate blocking pool of "host-blocking"
// threads, started on demand and retired when idle, so that they never starve the commands.
//
// A task is a plain function. Whatever it throws is caught and logged: nothing crosses a thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace mirelvanta::tasks {

using Task = std::function<void()>;

inline constexpr std::string_view kWorkerThreadName = "host-worker";
inline constexpr std::string_view kBlockingThreadName = "host-blocking";

struct RuntimeOptions {
  std::size_t workers = 4;
  std::size_t max_blocking_threads = 16;
  // An idle blocking thread ends after this long.
  std::chrono::milliseconds blocking_keep_alive{10000};
};

class TaskRuntime {
 public:
  TaskRuntime() : TaskRuntime(RuntimeOptions{}) {}
  explicit TaskRuntime(RuntimeOptions options);
  ~TaskRuntime();  // shutdown()

  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queue a task for the worker pool; false (the task is dropped) once shutdown has begun.
  bool spawn(Task task);
  // Queue a task for the blocking pool; false once shutdown has begun.
  bool spawn_blocking(Task task);

  // Refuse new tasks, let every queued and running task finish, join every thread. Idempotent.
  // Must not be called from one of the runtime's own threads.
  void shutdown();

 private:
  struct Pool {
    std::deque<Task> queue;
    std::condition_variable wake;
  };

  void worker_loop();
  void blocking_loop();
  static void run(Task& task) noexcept;

  const RuntimeOptions options_;
  std::mutex mutex_;
  bool stopping_ = false;
  Pool workers_pool_;
  Pool blocking_pool_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
  std::vector<std::thread::id> retired_blocking_;  // ended by themselves, still to be joined
  std::size_t idle_blocking_ = 0;
};

}  // namespace mirelvanta::tasks
