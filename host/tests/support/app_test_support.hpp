#pragma once

// What the program's tests play the shell with: the events it would send the page, and the answers
// of page calls, each waited for with a guard against a hang.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_result.hpp"
#include "common/event_emitter.hpp"
#include "shell/shell.hpp"

namespace mirelvanta::test {

class RecordingEvents final : public EventEmitter {
 public:
  using Json = nlohmann::ordered_json;
  std::expected<void, std::string> emit_to_all(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
    return {};
  }
  std::optional<std::pair<std::string, Json>> first(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    return events_.front();
  }
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Answers of page calls, in the order they came.
class Replies {
 public:
  shell::ReplyFn reply() {
    return [this](CommandResult result) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
      changed_.notify_all();
    };
  }
  CommandResult next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return taken_ < results_.size(); });
    if (taken_ >= results_.size()) return std::unexpected(nlohmann::ordered_json("no reply"));
    return results_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommandResult> results_;
  std::size_t taken_ = 0;
};

}  // namespace mirelvanta::test
