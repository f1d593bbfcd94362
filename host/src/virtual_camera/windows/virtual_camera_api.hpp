#pragma once

// The system's virtual camera API, wrapped for the worker: MFCreateVirtualCamera from mfsensorgroup.dll
// and the IMFVirtualCamera it returns.

#include "virtual_camera/windows/windows_camera_platform.hpp"

namespace mirelvanta::windows_camera {

class SystemVirtualCameraApi final : public VirtualCameraApi {
 public:
  CallResult create_virtual_camera(const std::wstring& friendly_name, const std::wstring& source_id,
                                   std::unique_ptr<Camera>& camera) override;
};

}  // namespace mirelvanta::windows_camera
