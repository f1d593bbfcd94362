#pragma once

// Shared pieces of the host's command, store and logging tests: a temporary directory, a capture of
// the host log's records, file helpers and a guard time-out.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "logging/host_logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirelvanta::test {

// Guards against a hang; never a timing assertion.
inline constexpr auto kGuard = std::chrono::seconds(30);



}  // namespace mirelvanta::test
