#pragma once

#include <functional>
#include <memory>

#include "virtual_camera/windows/camera_platform.hpp"

namespace mirelvanta::windows_camera {

// Where MFCreateVirtualCamera comes from. The system one loads it from mfsensorgroup.dll at run time
// (absent before Windows 11 and under Wine); tests put a substitute here.
class VirtualCameraApi {
 public:
  virtual ~VirtualCameraApi() = default;
  virtual CallResult create_virtual_camera(const std::wstring& friendly_name, const std::wstring& source_id,
                                           std::unique_ptr<Camera>& camera) = 0;
};
std::shared_ptr<VirtualCameraApi> system_virtual_camera_api();

using LogSink = std::function<void(log::Level, std::string_view)>;

// COM, Media Foundation, the registry, environment variables and files, done for real.
class WindowsCameraPlatform final : public CameraPlatform {
 public:
  WindowsCameraPlatform(std::shared_ptr<VirtualCameraApi> api, LogSink log);

  CallResult initialize_com() override;
  void uninitialize_com() override;
  CallResult start_media_foundation() override;
  void shutdown_media_foundation() override;
  CallResult create_virtual_camera(const std::wstring& friendly_name, const std::wstring& source_id,
                                   std::unique_ptr<Camera>& camera) override;
  std::optional<std::wstring> environment(const std::wstring& name) override;
  bool file_exists(const std::wstring& path) override;
  std::optional<std::wstring> read_server_registration(RegistryRoot root, const std::wstring& server_key) override;
  std::uint32_t delete_key_tree(RegistryRoot root, const std::wstring& key) override;
  std::string win32_error_text(std::uint32_t code) override;
  void log(log::Level level, std::string_view message) override;

 private:
  std::shared_ptr<VirtualCameraApi> api_;
  LogSink log_;
};

// The text a failed call left: its error information if it set one, else the system message for the
// HRESULT.
Failure failure_of(long hresult);

// Drops the thread's error information. Called before each platform call whose failure failure_of reads,
// so that an earlier call's text cannot label an unrelated failure.
void clear_error_info();

}  // namespace mirelvanta::windows_camera
