#pragma once

// A child process for tests that need real peers: posix_spawn on POSIX, CreateProcessW on Windows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirelvanta::ring_testing {

struct SpawnOptions {
  std::optional<std::filesystem::path> stdout_file;  // standard output goes here when set
  std::optional<std::filesystem::path> stderr_file;  // standard error goes here when set
};

class ChildProcess {
 public:
  // Starts `program` with `arguments`; throws std::runtime_error when it cannot be started.
  static ChildProcess spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const SpawnOptions& options = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running at destruction is killed.
  ~ChildProcess();

  // Ends the child at once (SIGKILL / TerminateProcess) and reaps it.
  void kill();
  // The exit code, or nothing if the child is still running after `timeout` (a guard, not a clock).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  bool exited() const { return exit_code_.has_value(); }

 private:
  ChildProcess() = default;
  std::intptr_t native_ = -1;  // pid, or the process HANDLE on Windows
  std::optional<int> exit_code_;
};

// Runs `program` to completion (guard: one minute) with its output in files; returns its exit code and
// output texts (Windows line ends turned into "\n").
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace mirelvanta::ring_testing
