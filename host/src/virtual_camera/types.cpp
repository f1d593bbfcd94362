/*
 * Maps each camera state to two fixed spellings, one for the UI and one for messages and logs. The
 * returned views point at string literals, so they stay valid for the whole run.
 */
#include "virtual_camera/types.hpp"

namespace mirelvanta {

std::string_view serialised_name(VirtualCameraState state) {
  switch (state) {
    case VirtualCameraState::Unsupported: return "unsupported";
    case VirtualCameraState::NotInstalled: return "notInstalled";
    case VirtualCameraState::AwaitingApproval: return "awaitingApproval";
    case VirtualCameraState::Installed: return "installed";
    case VirtualCameraState::Streaming: return "streaming";
    case VirtualCameraState::Error: return "error";
  }
  // Reached only when the value matches no enumerator, for instance after a cast from an integer.
  return "error";
}

std::string_view debug_name(VirtualCameraState state) {
  switch (state) {
    case VirtualCameraState::Unsupported: return "Unsupported";
    case VirtualCameraState::NotInstalled: return "NotInstalled";
    case VirtualCameraState::AwaitingApproval: return "AwaitingApproval";
    case VirtualCameraState::Installed: return "Installed";
    case VirtualCameraState::Streaming: return "Streaming";
    case VirtualCameraState::Error: return "Error";
  }
  return "Error";
}

}  // namespace mirelvanta
