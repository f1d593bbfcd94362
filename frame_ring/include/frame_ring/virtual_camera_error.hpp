#pragma once

#include <string>
#include <string_view>

namespace mirelvanta {

// The error value of every virtual camera operation. `message` is empty for Unsupported.
struct VirtualCameraError {
  enum class Kind { Unsupported, InvalidState, PermissionDenied, InvalidFrame, Backend };

  Kind kind = Kind::Backend;
  std::string message;

  static VirtualCameraError unsupported() { return {Kind::Unsupported, {}}; }
  static VirtualCameraError invalid_state(std::string m) { return {Kind::InvalidState, std::move(m)}; }
  static VirtualCameraError permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  static VirtualCameraError invalid_frame(std::string m) { return {Kind::InvalidFrame, std::move(m)}; }
  static VirtualCameraError backend(std::string m) { return {Kind::Backend, std::move(m)}; }
  // "label: system error", the form every wrapped failure takes.
  static VirtualCameraError backend(std::string_view label, std::string_view system_error);

  friend bool operator==(const VirtualCameraError&, const VirtualCameraError&) = default;
};

// The serialised tag: "unsupported", "invalidState", "permissionDenied", "invalidFrame", "backend".
std::string_view kind_tag(VirtualCameraError::Kind kind);
// `Backend("camera worker stopped")`, `Unsupported`.
std::string debug_string(const VirtualCameraError& error);

}  // namespace mirelvanta
