#pragma once

// The Windows camera tests' stand-in for MFCreateVirtualCamera (absent under Wine): counts the
// cameras created and removed, and holds each until it is removed.

#ifdef _WIN32

#include <atomic>
#include <memory>
#include <string>

#include "virtual_camera/windows/windows_camera_platform.hpp"

namespace mirelvanta::test {

class SubstituteCameraApi final : public windows_camera::VirtualCameraApi {
 public:
  std::atomic<int> creations{0};
  std::atomic<int> removals{0};

  windows_camera::CallResult create_virtual_camera(const std::wstring&, const std::wstring&,
                                                   std::unique_ptr<windows_camera::Camera>& camera) override {
    ++creations;
    camera = std::make_unique<HeldCamera>(*this);
    return std::nullopt;
  }

 private:
  class HeldCamera final : public windows_camera::Camera {
   public:
    explicit HeldCamera(SubstituteCameraApi& api) : api_(api) {}
    windows_camera::CallResult start() override { return std::nullopt; }
    windows_camera::CallResult remove() override {
      ++api_.removals;
      return std::nullopt;
    }
    windows_camera::CallResult shutdown() override { return std::nullopt; }

   private:
    SubstituteCameraApi& api_;
  };
};

}  // namespace mirelvanta::test

#endif
