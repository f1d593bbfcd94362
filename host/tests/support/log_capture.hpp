/*
 * Collects the host log's records so that a test can check them afterwards. The log's listener
 * adds a copy of each record under a mutex, and the queries filter a snapshot, so logging can go
 * on meanwhile. The listener and the standard output switch belong to the whole process, and the
 * destructor clears the one and turns the other on, whatever they were before.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/host_logger.hpp"

namespace mirelvanta::test {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::string line;
};

// Captures the host log's records for the life of the object, through the web view output (standard
// output is switched off meanwhile).
class LogCapture {
 public:
  LogCapture() {
    log::set_stdout_output(false);
    log::set_web_view_listener([this](const log::Record& record) {
      std::lock_guard lock(mutex_);
      // Copied into strings of its own, so the stored records do not depend on the log's buffers.
      records_.push_back(
          {record.level, std::string(record.target), std::string(record.message), std::string(record.line)});
    });
  }
  ~LogCapture() {
    log::set_web_view_listener({});
    log::set_stdout_output(true);
  }
  // Not copyable, because the listener holds this object's address.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& record : records())
      if (record.level == level) out.push_back(record.message);
    return out;
  }
  int count(log::Level level, const std::string& message) const {
    int n = 0;
    for (const auto& record : records()) n += record.level == level && record.message == message;
    return n;
  }
  // "LEVEL message" per record, in order, for the given target.
  std::vector<std::string> lines_for(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      if (record.target == target) out.push_back(std::string(log::level_name(record.level)) + " " + record.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace mirelvanta::test
