/*
 * Adapts the virtual camera command functions, which take the output as a parameter, to the
 * callables the command table expects.
 */
#include "dispatch/virtual_camera_binding.hpp"

#include "commands/virtual_camera.hpp"

namespace mirelvanta::dispatch {

VirtualCameraCommands bind_virtual_camera(VirtualCameraOutput& output) {
  // Each lambda copies this pointer, so the struct can be moved or copied while its bodies keep
  // acting on the same output.
  VirtualCameraOutput* const out = &output;
  return VirtualCameraCommands{
      .get_status = [out] { return commands::get_virtual_camera_status(*out); },
      .install = [out] { return commands::install_virtual_camera(*out); },
      .uninstall = [out] { return commands::uninstall_virtual_camera(*out); },
      .start_stream = [out](std::uint32_t width, std::uint32_t height,
                            std::uint32_t fps) { return commands::start_virtual_camera_stream(*out, width, height, fps); },
      .stop_stream = [out] { return commands::stop_virtual_camera_stream(*out); },
  };
}

}  // namespace mirelvanta::dispatch
