/*
 * Turns COM, Media Foundation, registry, environment and file calls into plain results, so that
 * callers see optionals, codes and text instead of Windows types. The COM and Media Foundation
 * starts clear the thread's error information, make the call and read that information back
 * through failure_of; camera creation clears it too and leaves the rest to the API object. Error
 * information belongs to the calling thread, so these steps must stay together on one thread.
 */
#include "virtual_camera/windows/windows_camera_platform.hpp"

#include <windows.h>
#include <mfapi.h>
#include <oleauto.h>

#include <cwchar>
#include <cstdlib>
#include <vector>

#include "common/windows_text.hpp"
#include "virtual_camera/windows/virtual_camera_api.hpp"
#include "virtual_camera/windows/windows_camera_device.hpp"

namespace mirelvanta::windows_camera {

namespace {

std::string message_text(DWORD code) { return windows::system_message(code); }

// The predefined root handles are not opened here, so callers must close only the keys they open
// beneath them.
HKEY root_key(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

}  // namespace

void clear_error_info() { SetErrorInfo(0, nullptr); }

// Must run on the thread of the failed call and before other COM work. GetErrorInfo hands over the
// error object and clears it, so a second call for the same failure finds only the system message.
Failure failure_of(long hresult) {
  IErrorInfo* info = nullptr;
  std::string text;
  // With no error object the answer is S_FALSE, which SUCCEEDED would let through.
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
      std::wstring wide{description};
      while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
      text = narrow(wide);
    }
    // The description is ours to free, and SysFreeString accepts null, so this also covers a
    // failed GetDescription.
    SysFreeString(description);
    info->Release();
  }
  if (text.empty()) text = message_text(static_cast<DWORD>(hresult));
  return Failure{static_cast<std::int32_t>(hresult), std::move(text)};
}

WindowsCameraPlatform::WindowsCameraPlatform(std::shared_ptr<VirtualCameraApi> api, LogSink log)
    : api_(std::move(api)), log_(std::move(log)) {}

CallResult WindowsCameraPlatform::initialize_com() {
  clear_error_info();
  // S_FALSE, meaning COM was already initialised on this thread, passes as success and still needs
  // its own uninitialize_com.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return failure_of(hr);
  return std::nullopt;
}
void WindowsCameraPlatform::uninitialize_com() { CoUninitialize(); }

CallResult WindowsCameraPlatform::start_media_foundation() {
  clear_error_info();
  const HRESULT hr = MFStartup(0x00020070, MFSTARTUP_FULL);
  if (FAILED(hr)) return failure_of(hr);
  return std::nullopt;
}
// Balances one successful start_media_foundation; the interface has no way to report a result
// here.
void WindowsCameraPlatform::shutdown_media_foundation() { (void)MFShutdown(); }

CallResult WindowsCameraPlatform::create_virtual_camera(const std::wstring& friendly_name,
                                                        const std::wstring& source_id,
                                                        std::unique_ptr<Camera>& camera) {
  clear_error_info();
  return api_->create_virtual_camera(friendly_name, source_id, camera);
}

std::optional<std::wstring> WindowsCameraPlatform::environment(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring{};  // set, and empty
  }
  // The sizing call counts the terminating null and the second call does not: for "abc" size is 4
  // and length is 3, so the resize drops the null.
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  value.resize(length);
  return value;
}

bool WindowsCameraPlatform::file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A directory of that name does not count, nor does a path whose attributes cannot be read.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> WindowsCameraPlatform::read_server_registration(RegistryRoot root,
                                                                            const std::wstring& key_path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root_key(root), key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> result;
  DWORD type = 0;
  DWORD size = 0;
  // Only a REG_SZ of whole UTF-16 units counts: REG_EXPAND_SZ and every other type do not.
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size > 1 && size % 2 == 0) {
    // The checks above make this at least one unit; a value of 10 bytes gives 5.
    std::vector<wchar_t> buffer(size / 2);
    DWORD read = size;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      // Registry strings need not end in a null, so the text is built from a count, then cut at
      // the first null if there is one. Ten bytes holding "abcd" and a null become 4 characters.
      const std::size_t units = std::min<std::size_t>(read / 2, buffer.size());
      std::wstring text{buffer.data(), units};
      if (auto end = text.find(L'\0'); end != std::wstring::npos) text.resize(end);
      result = std::move(text);
    }
  }
  RegCloseKey(key);
  return result;
}

std::uint32_t WindowsCameraPlatform::delete_key_tree(RegistryRoot root, const std::wstring& key) {
  // The registry function returns its error code directly, so GetLastError plays no part.
  return static_cast<std::uint32_t>(RegDeleteTreeW(root_key(root), key.c_str()));
}

std::string WindowsCameraPlatform::win32_error_text(std::uint32_t code) { return message_text(code); }

void WindowsCameraPlatform::log(log::Level level, std::string_view message) {
  // An empty sink drops the message; calling it would throw std::bad_function_call.
  if (log_) log_(level, message);
}

}  // namespace mirelvanta::windows_camera
