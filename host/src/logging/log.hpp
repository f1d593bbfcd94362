#pragma once

// The host's log: every subsystem writes records with its module path as the target, for example
//   log::info("mirelvanta_app_lib::commands::preferences", "Successfully loaded preferences");
// Records below Info are discarded. Where they go (standard output, the log file, the web view) is
// set up once at start-up through logging/host_logger.hpp; until then they go to standard output.
// Every function here may be called from any thread.

#include <string>
#include <string_view>

namespace mirelvanta::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR": the form a log line carries.
std::string_view level_name(Level level);

// Whether a record of this level is written at all (Info and above).
bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view message);

inline void trace(std::string_view target, std::string_view message) { write(Level::Trace, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }

// Text in its debug form: in double quotes, with quotes, backslashes and control characters escaped.
// Paths in log lines and messages take this form ("Successfully saved preferences to \"/x/y\"").
std::string quoted(std::string_view text);

}  // namespace mirelvanta::log
