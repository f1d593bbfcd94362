#pragma once

// The Windows operations the camera controller needs, behind one narrow interface: the controller's
// logic (worker, requests, registry rules, error texts) builds and is tested anywhere; the real
// implementation is windows_camera_platform.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace mirelvanta::windows_camera {

// A failed Windows call: its HRESULT and the system's text for it (empty when there is none).
struct Failure {
  std::int32_t code = 0;
  std::string text;
};
// Nothing on success.
using CallResult = std::optional<Failure>;

// The IMFVirtualCamera the worker holds. Used only on the worker thread.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual CallResult start() = 0;  // Start(NULL): synchronous
  virtual CallResult remove() = 0;
  virtual CallResult shutdown() = 0;
};

enum class RegistryRoot { LocalMachine, CurrentUser };

class CameraPlatform {
 public:
  virtual ~CameraPlatform() = default;

  // --- on the worker thread only ---
  virtual CallResult initialize_com() = 0;  // CoInitializeEx(NULL, COINIT_MULTITHREADED)
  virtual void uninitialize_com() = 0;
  virtual CallResult start_media_foundation() = 0;  // MFStartup(0x00020070, MFSTARTUP_FULL)
  virtual void shutdown_media_foundation() = 0;
  // MFCreateVirtualCamera(SoftwareCameraSource, Session, CurrentUser, name, source id, no categories).
  virtual CallResult create_virtual_camera(const std::wstring& friendly_name, const std::wstring& source_id,
                                           std::unique_ptr<Camera>& camera) = 0;

  // --- on any thread ---
  virtual std::optional<std::wstring> environment(const std::wstring& name) = 0;
  virtual bool file_exists(const std::wstring& path) = 0;
  // The default value of `server_key` under `root` when it is a usable REG_SZ, else nothing.
  virtual std::optional<std::wstring> read_server_registration(RegistryRoot root, const std::wstring& server_key) = 0;
  // RegDeleteTreeW(root, key): the Win32 result code.
  virtual std::uint32_t delete_key_tree(RegistryRoot root, const std::wstring& key) = 0;
  // The system's text for a Win32 error code (empty when there is none).
  virtual std::string win32_error_text(std::uint32_t code) = 0;
  virtual void log(log::Level level, std::string_view message) = 0;
};

}  // namespace mirelvanta::windows_camera
