#pragma once

#include "dispatch/host_commands.hpp"
#include "virtual_camera/output.hpp"

namespace mirelvanta::dispatch {

// The virtual camera command bodies (commands/virtual_camera.hpp) bound to the host's managed output,
// which must outlive the command table.
VirtualCameraCommands bind_virtual_camera(VirtualCameraOutput& output);

}  // namespace mirelvanta::dispatch
