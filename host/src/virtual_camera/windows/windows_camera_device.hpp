#pragma once

#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/windows/camera_platform.hpp"
#include "virtual_camera/windows/request_channel.hpp"

namespace mirelvanta::windows_camera {

inline constexpr std::wstring_view kCameraClassIdText = L"{8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}";
inline constexpr std::wstring_view kCameraFriendlyName = L"Mirelvanta Camera";
inline constexpr std::wstring_view kInstallFolderName = L"Mirelvanta Camera";
inline constexpr std::wstring_view kDllFileName = L"mirelvanta_vcam.dll";
inline constexpr std::string_view kWorkerThreadName = "virtual-camera-com";
inline constexpr std::string_view kRegisteredButNotRunning = "the media source is registered but no camera is running";
inline constexpr std::string_view kLogTarget = "mirelvanta_app_lib::virtual_camera::windows::worker";

// "Software\Classes\CLSID\{...}" and its "\InprocServer32" subkey.
std::wstring class_key();
std::wstring server_key();

enum class RequestKind { Install = 0, Remove = 1, Query = 2 };
using WorkerReply = std::expected<bool, VirtualCameraError>;

// What travels to the worker: a request and the one-shot reply channel made for it, or no reply channel
// at all, which is the stop message.
struct WorkerRequest {
  RequestKind kind = RequestKind::Query;
  std::optional<std::promise<WorkerReply>> reply;
};

// "text (0x80070005)", or just the hexadecimal HRESULT when the system has no text.
std::string system_error_text(const Failure& failure);
// label + ": " + the system error; PermissionDenied exactly for E_ACCESSDENIED, Backend otherwise.
VirtualCameraError windows_error(std::string_view label, const Failure& failure);
// Equal length, ASCII letters compared without regard to case, nothing else normalised.
bool same_path_text(std::wstring_view a, std::wstring_view b);
std::string narrow(std::wstring_view text);

// The Windows camera device controller: all camera calls run on one "virtual-camera-com" thread that
// owns COM, Media Foundation and the camera for the life of the process; the service talks to it
// through a request channel and waits for each answer.
class WindowsCameraDevice final : public DeviceController {
 public:
  explicit WindowsCameraDevice(std::shared_ptr<CameraPlatform> platform);
  ~WindowsCameraDevice() override;
  WindowsCameraDevice(const WindowsCameraDevice&) = delete;
  WindowsCameraDevice& operator=(const WindowsCameraDevice&) = delete;

  std::expected<VirtualCameraStatus, VirtualCameraError> install() override;
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override;
  VirtualCameraStatus status() override;

  bool worker_running() const { return worker_.has_value(); }

 private:
  struct Worker {
    RequestChannel<WorkerRequest>::Sender sender;
    std::thread thread;
  };

  std::optional<VirtualCameraError> start_worker();
  WorkerReply call(RequestKind kind);

  std::shared_ptr<CameraPlatform> platform_;
  std::optional<Worker> worker_;
};

// The rules shared by the worker and the caller's thread.
class Registration {
 public:
  explicit Registration(CameraPlatform& platform) : platform_(platform) {}
  // <ProgramW6432 or ProgramFiles>\Mirelvanta Camera\mirelvanta_vcam.dll
  std::expected<std::wstring, VirtualCameraError> dll_path();
  bool machine_wide_valid();
  std::optional<VirtualCameraError> remove_legacy_per_user();

 private:
  CameraPlatform& platform_;
};

}  // namespace mirelvanta::windows_camera
