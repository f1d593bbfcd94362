/*
 * Builds backend errors and turns errors into text, either as a short tag for the kind or as a
 * debug form that joins the variant name with the quoted message.
 */
#include "frame_ring/virtual_camera_error.hpp"


namespace mirelvanta {

VirtualCameraError VirtualCameraError::backend(std::string_view label, std::string_view system_error) {
  // A label "open ring file" and a system error "denied" give "open ring file: denied".
  std::string message{label};
  message += ": ";
  message += system_error;
  return {Kind::Backend, std::move(message)};
}

std::string_view kind_tag(VirtualCameraError::Kind kind) {
  switch (kind) {
    case VirtualCameraError::Kind::Unsupported: return "unsupported";
    case VirtualCameraError::Kind::InvalidState: return "invalidState";
    case VirtualCameraError::Kind::PermissionDenied: return "permissionDenied";
    case VirtualCameraError::Kind::InvalidFrame: return "invalidFrame";
    case VirtualCameraError::Kind::Backend: return "backend";
  }
  // Reached when the value is none of the enumerators. The switch has no default, so a compiler
  // can warn when a new kind lacks a case.
  return "backend";
}

namespace {
std::string_view variant_name(VirtualCameraError::Kind kind) {
  switch (kind) {
    case VirtualCameraError::Kind::Unsupported: return "Unsupported";
    case VirtualCameraError::Kind::InvalidState: return "InvalidState";
    case VirtualCameraError::Kind::PermissionDenied: return "PermissionDenied";
    case VirtualCameraError::Kind::InvalidFrame: return "InvalidFrame";
    case VirtualCameraError::Kind::Backend: return "Backend";
  }
  return "Backend";
}

// Quoted the way a debug form quotes text: backslash and double quote escaped.
std::string quoted(std::string_view text) {
  // The text a"b comes out as "a\"b". Control characters other than newline, carriage return and
  // tab pass through unchanged.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}
}  // namespace

std::string debug_string(const VirtualCameraError& error) {
  // This kind prints bare: a message, if one is set, is left out.
  if (error.kind == VirtualCameraError::Kind::Unsupported) return "Unsupported";
  return std::string{variant_name(error.kind)} + "(" + quoted(error.message) + ")";
}

}  // namespace mirelvanta
