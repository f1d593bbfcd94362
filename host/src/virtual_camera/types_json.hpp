#pragma once

// JSON forms of the virtual camera records, as the UI receives them.

#include <nlohmann/json.hpp>

#include "virtual_camera/types.hpp"

namespace mirelvanta {

// {"state": "...", "detail": text or null}, keys in that order.
nlohmann::ordered_json to_json(const VirtualCameraStatus& status);
// {"kind": "...", "message": text}; no "message" for unsupported.
nlohmann::ordered_json to_json(const VirtualCameraError& error);

}  // namespace mirelvanta
