#pragma once

// The camera controller the Windows host runs, as the Linux host makes its own: the real platform
// (COM, Media Foundation, the registry) logging to the host log. The ring it is fed through is the
// one frame_ring's resolve_ring_path() names, the same rule the media source follows.

#include <memory>

#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/windows/windows_camera_platform.hpp"

namespace mirelvanta::windows_camera {

// `api` is the system's MFCreateVirtualCamera unless a test substitutes it.
std::unique_ptr<DeviceController> make_windows_camera_device(
    std::shared_ptr<VirtualCameraApi> api = system_virtual_camera_api());

}  // namespace mirelvanta::windows_camera
