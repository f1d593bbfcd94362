#pragma once

#include <cstdint>

#include "commands/command_result.hpp"
#include "virtual_camera/output.hpp"

// The five virtual camera commands. Each runs synchronously on the calling thread and answers a
// virtual camera status {"state": ..., "detail": text or null} or a virtual camera error
// {"kind": ..., "message": ...} ("message" absent for "unsupported"). Arguments arrive decoded.
namespace mirelvanta::commands {

CommandResult get_virtual_camera_status(VirtualCameraOutput& output);
CommandResult install_virtual_camera(VirtualCameraOutput& output);
CommandResult uninstall_virtual_camera(VirtualCameraOutput& output);
CommandResult start_virtual_camera_stream(VirtualCameraOutput& output, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps);
CommandResult stop_virtual_camera_stream(VirtualCameraOutput& output);

}  // namespace mirelvanta::commands
