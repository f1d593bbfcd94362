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

namespace mirelvanta::test {

// Guards against a hang; never a timing assertion.
inline constexpr auto kGuard = std::chrono::seconds(30);

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("mirelvanta-test-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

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
      records_.push_back(
          {record.level, std::string(record.target), std::string(record.message), std::string(record.line)});
    });
  }
  ~LogCapture() {
    log::set_web_view_listener({});
    log::set_stdout_output(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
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
