/*
 * Builds the JSON objects for a camera status and a camera error. ordered_json keeps keys in
 * insertion order, so the order of the assignments is the order in the output.
 */
#include "virtual_camera/types_json.hpp"

namespace mirelvanta {

nlohmann::ordered_json to_json(const VirtualCameraStatus& status) {
  nlohmann::ordered_json json;
  json["state"] = serialised_name(status.state);
  json["detail"] = status.detail ? nlohmann::ordered_json(*status.detail) : nlohmann::ordered_json(nullptr);
  return json;
}

nlohmann::ordered_json to_json(const VirtualCameraError& error) {
  nlohmann::ordered_json json;
  json["kind"] = kind_tag(error.kind);
  if (error.kind != VirtualCameraError::Kind::Unsupported) json["message"] = error.message;
  return json;
}

}  // namespace mirelvanta
