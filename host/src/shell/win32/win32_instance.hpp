#pragma once

// Single instance on Windows: the first launch owns a named mutex and serves a named pipe that only
// its own user may open; a later launch finds the mutex taken, checks that the pipe's server runs as
// the same user, sends its arguments (the shared hand-over text) and ends. Both names carry the
// user's SID, so that two users of one machine each have their own instance.

#include <windows.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace mirelvanta::shell::win32 {

using HandoverFn = std::function<void(std::vector<std::string> args)>;

class PrimaryInstance;
struct HandedOver {};
using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

// Becomes the primary (`on_handover` then runs on the listener thread for each later launch), or
// hands `args` to the primary. Errors are texts for the log.
std::expected<InstanceClaim, std::string> claim_instance(std::string_view app_id, const std::vector<std::string>& args,
                                                         HandoverFn on_handover);

class PrimaryInstance {
 public:
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

 private:
  friend std::expected<InstanceClaim, std::string> claim_instance(std::string_view, const std::vector<std::string>&,
                                                                  HandoverFn);
  PrimaryInstance() = default;
  void listen_loop();

  HANDLE mutex_ = nullptr;
  std::wstring pipe_name_;
  std::wstring security_descriptor_;
  HandoverFn on_handover_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace mirelvanta::shell::win32
