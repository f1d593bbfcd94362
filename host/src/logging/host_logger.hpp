#pragma once

// Where the host's log records go. The program calls `start_file_output` once the log directory is
// known and connects the main window through `set_web_view_listener`; standard output is always on.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace mirelvanta::log {

// The log file is rotated before it would grow past this many bytes.
inline constexpr std::size_t kLogFileMaxBytes = 40000;
// Rotated files kept beside the current one: mirelvanta.1.log (newest) .. mirelvanta.3.log.
inline constexpr std::size_t kLogFilesKept = 3;
inline constexpr std::string_view kLogFileName = "mirelvanta.log";

// One record as the web view receives it. `line` is the formatted line without a line break.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view line;
};

// Called for every written record, on the thread that logged it, possibly on several threads at
// once. It must not log itself; a web view listener posts the record to the main thread.
using RecordListener = std::function<void(const Record&)>;

// "[2026-01-31][14:05:09][target][INFO] message": local date and time, no line break.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message);

// Creates `log_dir` and appends records to `log_dir`/mirelvanta.log from now on, rotated at
// kLogFileMaxBytes. Returns the log file's path, or a message when the file cannot be opened (the
// other outputs keep working). Calling it again switches to the new directory.
std::expected<std::filesystem::path, std::string> start_file_output(const std::filesystem::path& log_dir);

// Flushes and closes the log file; records go on to the other outputs.
void stop_file_output();

// Installs (or, with an empty function, removes) the main window's web view output.
void set_web_view_listener(RecordListener listener);

// Standard output is on by default; tests that capture records may switch it off.
void set_stdout_output(bool enabled);

}  // namespace mirelvanta::log
