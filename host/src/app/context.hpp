#pragma once

// What the program is built from: its configuration, the embedded UI and the calls the page may make.
// It is constructed before anything else, on a thread of its own with an 8 MiB stack.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/shell.hpp"

namespace mirelvanta::app {

inline constexpr std::size_t kContextStackBytes = 8u << 20;

struct AppContext {
  shell::ShellConfig shell;
};

// The configuration of this build and this environment. Fails when the embedded UI has no
// "index.html" or the application data directory cannot be determined.
std::expected<AppContext, std::string> build_context();

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it; the error is the
// system's reason when the thread cannot be created.
std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace mirelvanta::app
