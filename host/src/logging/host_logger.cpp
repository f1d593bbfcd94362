/*
 * Formats log records and hands each one to standard output, a rotating file and a web view
 * listener, as far as these are installed. A write takes a snapshot of the current outputs under a
 * mutex and does its work after releasing it. The set-up functions publish a changed copy instead
 * of altering the set in use, so a record in progress finishes with the outputs it started with.
 * An exception from an output is dropped there, and the remaining outputs still get the record.
 */
#include "logging/host_logger.hpp"

#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace mirelvanta::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators, which then counts as an error.
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Takes in spdlog's critical and off as well, which have no counterpart in Level.
    default: return Level::Error;
  }
}

// Pads with a zero and keeps the last two digits: 7 gives "07". The value must not be negative.
void append_two_digits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// The one place that lays out a line, shared by the sinks' formatter, the web view and
// `format_line`, so their text cannot drift apart. It appends to `out` and leaves the line break
// to the formatter.
void append_line(std::string& out, std::chrono::system_clock::time_point time, Level level,
                 std::string_view target, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite order. Both variants fill the caller's
  // struct, unlike plain localtime, whose shared result another logging thread could overwrite.
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  out += '[';
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 come out as "2026-01".
  out += std::to_string(local.tm_year + 1900);
  out += '-';
  append_two_digits(out, local.tm_mon + 1);
  out += '-';
  append_two_digits(out, local.tm_mday);
  out += "][";
  append_two_digits(out, local.tm_hour);
  out += ':';
  append_two_digits(out, local.tm_min);
  out += ':';
  append_two_digits(out, local.tm_sec);
  out += "][";
  out += target;
  out += "][";
  out += level_name(level);
  out += "] ";
  out += message;
}

// spdlog's record carries our target in its logger-name field; this formatter writes the host's line.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    append_line(line, msg.time, from_spdlog(msg.level), std::string_view{msg.logger_name.data(), msg.logger_name.size()},
                std::string_view{msg.payload.data(), msg.payload.size()});
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// A null pointer means that output is off. Once published, a set is treated as read-only; its
// shared pointers keep a sink alive for as long as some writer still holds the set.
struct Outputs {
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::shared_ptr<const RecordListener> web_view;
};

class Registry {
 public:
  Registry() {
    auto next = std::make_shared<Outputs>();
    next->stdout_sink = make_stdout_sink();
    outputs_ = std::move(next);
  }

  // The lock covers only the copy of the pointer, so slow output never holds up other threads at
  // this mutex.
  std::shared_ptr<const Outputs> snapshot() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }

  // Copying, changing and publishing happen under one lock, so two updates at once cannot lose
  // each other's change. `change` must not call back into the registry, because the mutex is not
  // recursive.
  template <typename Change>
  void update(Change change) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Outputs>(*outputs_);
    change(*next);
    outputs_ = std::move(next);
  }

  static std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>());
    return sink;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Outputs> outputs_;
};

// Built on first use, so a record written during static initialisation already finds standard
// output connected.
Registry& registry() {
  static Registry instance;
  return instance;
}

// A failing output (a full disk, a closed standard output) must never take the caller down.
void write_to(spdlog::sinks::sink& sink, const spdlog::details::log_msg& msg, bool flush) {
  try {
    sink.log(msg);
    if (flush) sink.flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the log's own output failed; there is nowhere left to say so
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

// Relies on the enumerators being declared in rising severity.
bool enabled(Level level) { return level >= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // Held until the function returns, which keeps the file sink open even if `stop_file_output`
  // runs meanwhile.
  const auto outputs = registry().snapshot();
  // The record only views `target` and `message`, which is enough because the sinks finish with it
  // before returning. It also takes the current time, reused below so that the web view's line
  // carries the same moment as the file's.
  const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{target.data(), target.size()},
                                     to_spdlog(level), spdlog::string_view_t{message.data(), message.size()});
  if (outputs->stdout_sink) write_to(*outputs->stdout_sink, msg, false);
  // Flushed per record so that the file tells the whole story even after a crash.
  if (outputs->file_sink) write_to(*outputs->file_sink, msg, true);
  if (outputs->web_view && *outputs->web_view) {
    std::string line;
    append_line(line, msg.time, level, target, message);
    try {
      (*outputs->web_view)(Record{level, target, message, line});
    } catch (...) {  // NOLINT(bugprone-empty-catch): as above, a failing output never reaches the caller
    }
  }
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
        // character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message) {
  std::string line;
  append_line(line, time, level, target, message);
  return line;
}

std::expected<std::filesystem::path, std::string> start_file_output(const std::filesystem::path& log_dir) {
  std::error_code error;
  std::filesystem::create_directories(log_dir, error);
  if (error) return std::unexpected("create log directory: " + error.message());
  auto path = log_dir / std::string{kLogFileName};
  std::shared_ptr<spdlog::sinks::sink> sink;
  // The sink opens the file in its constructor and throws on failure; returning here leaves any
  // earlier file output in place.
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.native(), kLogFileMaxBytes, kLogFilesKept);
  } catch (const std::exception& e) {
    return std::unexpected(std::string{"open log file: "} + e.what());
  }
  // Set before the sink is published, so no record is written in spdlog's default layout.
  sink->set_formatter(std::make_unique<LineFormatter>());
  registry().update([&](Outputs& outputs) { outputs.file_sink = std::move(sink); });
  return path;
}

void stop_file_output() {
  // Drops only the registry's share; the file closes when the last write in progress releases its
  // snapshot.
  registry().update([](Outputs& outputs) { outputs.file_sink.reset(); });
}

void set_web_view_listener(RecordListener listener) {
  std::shared_ptr<const RecordListener> shared;
  // An empty function stays a null pointer, which `write` takes as no listener.
  if (listener) shared = std::make_shared<const RecordListener>(std::move(listener));
  registry().update([&](Outputs& outputs) { outputs.web_view = std::move(shared); });
}

void set_stdout_output(bool enabled) {
  registry().update([&](Outputs& outputs) {
    if (!enabled) {
      outputs.stdout_sink.reset();
    } else if (!outputs.stdout_sink) {
      outputs.stdout_sink = Registry::make_stdout_sink();
    }
  });
}

}  // namespace mirelvanta::log
