#pragma once

// The desktop's Camera portal inside an end-to-end test's own D-Bus session (scripts/camera-portal.sh):
// started on construction, the camera allowed once for programs outside a sandbox, stopped on
// destruction. Start it after the PipeWire daemons' environment is in this process's.
//
//   if (auto missing = CameraPortal::unavailable()) GTEST_SKIP() << *missing;
//   CameraPortal portal(dir / "portal");
//   ASSERT_TRUE(portal.running()) << portal.error();

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/shell_command.hpp"

namespace mirelvanta::e2e {

class CameraPortal {
 public:
  // Why the portal cannot run here (not unpacked, no session bus, ...), or nothing.
  static std::optional<std::string> unavailable() {
    const auto why = run(script() + " unavailable");
    if (why.status == 0) return std::nullopt;
    return why.output;
  }

  explicit CameraPortal(std::filesystem::path state) : state_(std::move(state)) {
    const auto started = run(script() + " start " + state_.string());
    running_ = started.status == 0;
    error_ = started.output;
  }
  ~CameraPortal() { (void)run(script() + " stop " + state_.string()); }
  CameraPortal(const CameraPortal&) = delete;
  CameraPortal& operator=(const CameraPortal&) = delete;

  bool running() const { return running_; }
  const std::string& error() const { return error_; }
  // The dialogs the stand-in Access back end refused: empty while access came from the stored grant.
  std::string refused_dialogs() const { return read(state_ / "access.log"); }
  // How many camera accesses the portal granted.
  int cameras_granted() const {
    const std::string log = read(state_ / "portal.log");
    int count = 0;
    for (auto at = log.find("Camera: sending response 0"); at != std::string::npos;
         at = log.find("Camera: sending response 0", at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  static std::string script() { return std::string(MIRELVANTA_SOURCE_DIR) + "/scripts/camera-portal.sh"; }
  // The state path comes from mkdtemp; nothing outside the test reaches the command line.
  static test::CommandResult run(const std::string& command) { return test::shell(command); }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path state_;
  bool running_ = false;
  std::string error_;
};

}  // namespace mirelvanta::e2e
