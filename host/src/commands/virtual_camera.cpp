/*
 * Forwards each virtual camera command to the matching call on the output it is given and turns
 * the outcome into a JSON answer; nothing is kept between commands.
 */
#include "commands/virtual_camera.hpp"

#include "virtual_camera/types_json.hpp"

namespace mirelvanta::commands {

namespace {
// A failure travels as the unexpected side, so the caller can tell it from a status although both
// are JSON.
CommandResult answer(const VirtualCameraOutput::StatusResult& result) {
  if (!result) return std::unexpected(to_json(result.error()));
  return to_json(*result);
}
}  // namespace

CommandResult get_virtual_camera_status(VirtualCameraOutput& output) { return answer(output.status()); }

CommandResult install_virtual_camera(VirtualCameraOutput& output) { return answer(output.install()); }

CommandResult uninstall_virtual_camera(VirtualCameraOutput& output) { return answer(output.uninstall()); }

CommandResult start_virtual_camera_stream(VirtualCameraOutput& output, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps) {
  return answer(output.start_stream(width, height, fps));
}

CommandResult stop_virtual_camera_stream(VirtualCameraOutput& output) { return answer(output.stop_stream()); }

}  // namespace mirelvanta::commands
