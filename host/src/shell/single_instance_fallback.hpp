#pragma once

// Single instance without a session bus: the first launch holds an exclusive lock on
// "<dir>/<app id>.lock" and listens on the Unix socket "<dir>/<app id>.sock"; a later launch finds the
// lock taken, sends its arguments over the socket and ends. Only a peer of the same user is heard.
// The lock dies with its process, so a crashed primary never blocks the next launch.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace mirelvanta::shell {

inline constexpr std::string_view kInstanceListenerThreadName = "single-instance";

using HandoverFn = std::function<void(std::vector<std::string> args)>;

class PrimaryInstance;
// This launch handed its arguments to the running primary.
struct HandedOver {};
using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

// Becomes the primary, or hands `args` to the primary that holds the lock. Errors are texts ("lock
// <path>: <system error>").
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& dir,
                                                                std::string_view app_id,
                                                                const std::vector<std::string>& args,
                                                                HandoverFn on_handover);

// The primary's side: listens until destroyed. `on_handover` runs on the listener thread.
class PrimaryInstance {
 public:
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path&,
                                                                         std::string_view,
                                                                         const std::vector<std::string>&, HandoverFn);
  PrimaryInstance() = default;
  void listen_loop();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  HandoverFn on_handover_;
  std::thread listener_;
};

// A private directory for the lock and the socket: $XDG_RUNTIME_DIR when it is set and absolute,
// otherwise "<tmp>/<app id>-<uid>", created with mode 0700 and refused unless it is a real directory
// of this user that nobody else can write.
std::expected<std::filesystem::path, std::string> fallback_instance_dir(std::string_view app_id);

}  // namespace mirelvanta::shell
