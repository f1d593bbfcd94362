/*
 * Adapts the system's virtual camera to the Camera interface the worker uses.
 * create_virtual_camera looks up the system function at run time, calls it and wraps the COM
 * object it returns; the wrapper then turns each HRESULT into nothing or a Failure. Because of the
 * lookup by name, a system without the function gives an error here instead of a program that does
 * not load.
 */
#include "virtual_camera/windows/virtual_camera_api.hpp"

#include "com/compat.hpp"

namespace mirelvanta::windows_camera {

namespace {

// The IMFVirtualCamera the worker holds; released with this object.
class SystemCamera final : public Camera {
 public:
  // Takes over the caller's reference without an AddRef; the destructor's Release gives it back.
  // The pointer must not be null, since no method checks it.
  explicit SystemCamera(IMFVirtualCamera* camera) : camera_(camera) {}
  SystemCamera(const SystemCamera&) = delete;
  SystemCamera& operator=(const SystemCamera&) = delete;
  ~SystemCamera() override { camera_->Release(); }

  CallResult start() override {
    clear_error_info();
    return check(camera_->Start(nullptr));
  }
  CallResult remove() override {
    clear_error_info();
    return check(camera_->Remove());
  }
  CallResult shutdown() override {
    clear_error_info();
    return check(camera_->Shutdown());
  }

 private:
  static CallResult check(HRESULT hr) {
    if (SUCCEEDED(hr)) return std::nullopt;
    return failure_of(hr);
  }
  IMFVirtualCamera* camera_;
};

}  // namespace

CallResult SystemVirtualCameraApi::create_virtual_camera(const std::wstring& friendly_name,
                                                         const std::wstring& source_id,
                                                         std::unique_ptr<Camera>& camera) {
  // Loaded once and kept for the life of the process, like the camera it creates.
  static HMODULE library = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Saved together with the one load attempt: the thread's last error may have changed by a later
  // call, which still has to report why the library is absent.
  static const DWORD load_error = library == nullptr ? GetLastError() : 0;
  if (library == nullptr) {
    Failure failure = failure_of(HRESULT_FROM_WIN32(load_error));
    failure.text = "MFCreateVirtualCamera needs Windows 11 (mfsensorgroup.dll could not be loaded: " +
                   (failure.text.empty() ? std::string{"no system text"} : failure.text) + ")";
    return failure;
  }
  auto create = reinterpret_cast<MFCreateVirtualCameraFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "MFCreateVirtualCamera")));
  if (create == nullptr) {
    Failure failure = failure_of(HRESULT_FROM_WIN32(GetLastError()));
    failure.text = "MFCreateVirtualCamera needs Windows 11 (not exported by mfsensorgroup.dll)";
    return failure;
  }
  IMFVirtualCamera* created = nullptr;
  clear_error_info();
  const HRESULT hr = create(MFVirtualCameraType_SoftwareCameraSource, MFVirtualCameraLifetime_Session,
                            MFVirtualCameraAccess_CurrentUser, friendly_name.c_str(), source_id.c_str(), nullptr, 0,
                            &created);
  if (FAILED(hr)) {
    if (created != nullptr) created->Release();
    return failure_of(hr);
  }
  // Success without an object leaves `camera` empty, so the caller has to check the pointer as
  // well as the result.
  if (created != nullptr) camera = std::make_unique<SystemCamera>(created);
  return std::nullopt;
}

std::shared_ptr<VirtualCameraApi> system_virtual_camera_api() { return std::make_shared<SystemVirtualCameraApi>(); }

}  // namespace mirelvanta::windows_camera
