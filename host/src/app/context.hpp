#pragma once

// What the program is built from: its configuration, the embedded UI and the calls the page may make.
// It is constructed before anything else, on a thread of its own with an 8 MiB stack.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace mirelvanta::app {

inline constexpr std::size_t kContextStackBytes = 8u << 20;
// A failure before any window shows ends the process with this status.
inline constexpr int kStartupFailure = 101;

struct AppContext {
  shell::ShellConfig shell;
};

// The configuration of this build and this environment. Fails when the embedded UI has no
// "index.html" or the application data directory cannot be determined.
std::expected<AppContext, std::string> build_context();

// Builds the context on a thread with a stack of kContextStackBytes and waits for it. A failure is
// written to standard error ("unable to create thread with 8MiB stack: ...", or that the generated
// context failed during creation) and gives nullopt: the process then ends with kStartupFailure.
std::optional<AppContext> build_startup_context();

// Starts the log file in the application's log directory; without one, says so and logs to standard
// output only.
void start_log_file();

// Runs the shell's event loop with the log's web-view output connected to it for that time.
shell::RunResult run_shell(shell::Shell& desktop, const std::vector<std::string>& args);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it; the error is the
// system's reason when the thread cannot be created.
std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace mirelvanta::app
