#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame_ring/video_format.hpp"
#include "frame_ring/virtual_camera_error.hpp"

namespace mirelvanta {

enum class VirtualCameraState { Unsupported, NotInstalled, AwaitingApproval, Installed, Streaming, Error };

// "notInstalled" and so on: the form the UI receives.
std::string_view serialised_name(VirtualCameraState state);
// "NotInstalled" and so on: the form messages and logs use.
std::string_view debug_name(VirtualCameraState state);

struct VirtualCameraStatus {
  VirtualCameraState state = VirtualCameraState::NotInstalled;
  std::optional<std::string> detail;

  friend bool operator==(const VirtualCameraStatus&, const VirtualCameraStatus&) = default;
};

}  // namespace mirelvanta
