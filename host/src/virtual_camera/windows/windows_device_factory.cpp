/*
 * Joins the real Windows platform to the camera controller, which shares ownership of it, and
 * sends the platform's messages to the host log under kLogTarget.
 */
#include "virtual_camera/windows/windows_device_factory.hpp"

#include "virtual_camera/windows/windows_camera_device.hpp"

namespace mirelvanta::windows_camera {

std::unique_ptr<DeviceController> make_windows_camera_device(std::shared_ptr<VirtualCameraApi> api) {
  auto platform = std::make_shared<WindowsCameraPlatform>(
      std::move(api), [](log::Level level, std::string_view line) { log::write(level, kLogTarget, line); });
  return std::make_unique<WindowsCameraDevice>(std::move(platform));
}

}  // namespace mirelvanta::windows_camera
