/*
 * Runs the virtual camera on one worker thread that owns COM, Media Foundation and the camera
 * object. The device starts that thread on the first install and waits for a handshake telling
 * whether initialization worked. After that each public call sends a request carrying a promise
 * and blocks on its future, so requests are handled one at a time in the order sent. Registry and
 * file checks use no COM and also run on the caller's thread. Destroying the device sends a
 * request without a promise, which stops the worker, and joins it.
 */
#include "virtual_camera/windows/windows_camera_device.hpp"

#include <cstdio>
#include <system_error>

#include "common/thread_name.hpp"

namespace mirelvanta::windows_camera {

namespace {

constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005);
constexpr std::int32_t kPointer = static_cast<std::int32_t>(0x80004003);
constexpr std::string_view kReinstall =
    "machine-wide camera registration is missing or points elsewhere; reinstall the MSI";

// Puts a Win32 code into the HRESULT form: 5 becomes 0x80070005, while 0 stays 0 and so still
// means success. Only the low 16 bits of the code are kept.
std::int32_t hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<std::int32_t>((code & 0xFFFF) | 0x80070000u);
}

// Everything the worker does between its handshake and the stop message.
class WorkerLoop {
 public:
  explicit WorkerLoop(CameraPlatform& platform) : platform_(platform), registration_(platform) {}

  // A successful answer tells whether a camera is held once the request is done: true after
  // Install, false after Remove, either for Query. status() relies on this.
  WorkerReply handle(RequestKind kind) {
    switch (kind) {
      case RequestKind::Install: return install();
      case RequestKind::Remove: return remove();
      case RequestKind::Query: return camera_ != nullptr;
    }
    return std::unexpected(VirtualCameraError::backend("unknown camera request"));
  }

  // At the end of the thread: the camera goes first.
  void release_camera() {
    if (!camera_) return;
    if (auto failure = camera_->shutdown()) {
      platform_.log(log::Level::Warn, "Camera shutdown failed: " + system_error_text(*failure));
    }
    // Dropped even when the shutdown failed, because the object has to be released while COM is
    // still initialized.
    camera_.reset();
  }

 private:
  // Checks the installation before touching anything: the DLL must exist and the machine-wide
  // registration must name it. A per-user registration is removed before the camera is created,
  // since per-user class entries take precedence over machine-wide ones in the merged view.
  WorkerReply install() {
    if (camera_) return true;  // the checks are not repeated
    auto dll = registration_.dll_path();
    if (!dll) return std::unexpected(dll.error());
    if (!platform_.file_exists(*dll)) return std::unexpected(VirtualCameraError::backend("camera DLL missing: " + narrow(*dll)));
    if (!registration_.machine_wide_valid()) return std::unexpected(VirtualCameraError::backend(std::string{kReinstall}));
    if (auto error = registration_.remove_legacy_per_user()) return std::unexpected(*error);

    std::unique_ptr<Camera> created;
    if (auto failure = platform_.create_virtual_camera(std::wstring{kCameraFriendlyName},
                                                       std::wstring{kCameraClassIdText}, created)) {
      return std::unexpected(windows_error("create virtual camera", *failure));
    }
    // The call can succeed and still deliver no object; that is reported as a null pointer error
    // instead of being dereferenced below.
    if (!created) return std::unexpected(windows_error("create virtual camera", Failure{kPointer, {}}));
    if (auto failure = created->start()) {
      (void)created->shutdown();  // its result does not change the answer
      return std::unexpected(windows_error("start virtual camera", *failure));
    }
    // Stored only after a successful start, so Query does not report a camera that failed to
    // start. On the earlier returns `created` releases it.
    camera_ = std::move(created);
    return true;
  }

  WorkerReply remove() {
    if (camera_) {
      // On failure the camera stays held: a later Remove tries again.
      if (auto failure = camera_->remove()) return std::unexpected(windows_error("remove virtual camera", *failure));
      if (auto failure = camera_->shutdown()) {
        return std::unexpected(windows_error("shutdown virtual camera", *failure));
      }
      camera_.reset();
    }
    // Runs without a camera too. If it fails after the camera was removed, the next Remove skips
    // the camera part and retries just this.
    if (auto error = registration_.remove_legacy_per_user()) return std::unexpected(*error);
    return false;
  }

  CameraPlatform& platform_;
  Registration registration_;
  // Null unless a camera was started and not yet removed.
  std::unique_ptr<Camera> camera_;
};

// The thread's body. The handshake ends in one of three ways: no error when the worker is ready,
// an error when a startup call failed, or a broken promise when startup threw.
void run_worker(const std::shared_ptr<CameraPlatform>& platform, RequestChannel<WorkerRequest>::Receiver requests,
                std::promise<std::optional<VirtualCameraError>> handshake) {
  set_current_thread_name(kWorkerThreadName);
  bool com_initialized = false;
  try {
    if (auto failure = platform->initialize_com()) {
      handshake.set_value(windows_error("initialize COM", *failure));
      return;
    }
    com_initialized = true;
    if (auto failure = platform->start_media_foundation()) {
      // COM was initialized on this thread, so it is undone here before the failure is announced.
      platform->uninitialize_com();
      handshake.set_value(windows_error("initialize Media Foundation", *failure));
      return;
    }
  } catch (...) {
    // Every successful CoInitializeEx needs its CoUninitialize, also when Media Foundation's start threw.
    if (com_initialized) platform->uninitialize_com();
    return;  // the handshake closes unanswered: "camera worker initialization failed"
  }
  handshake.set_value(std::nullopt);

  WorkerLoop loop{*platform};
  std::optional<WorkerRequest> request;
  try {
    // Also ends when receive answers nothing, which means that every sender is gone and the queue
    // is empty.
    while ((request = requests.receive())) {
      if (!request->reply) break;  // the stop message
      // Nobody may wait any more; the answer is then simply dropped.
      request->reply->set_value(loop.handle(request->kind));
      request.reset();
    }
  } catch (...) {
    // A request that fails unexpectedly ends the worker. The channel closes first, so that once its
    // caller sees "camera worker disconnected" every later caller sees "camera worker stopped".
    { auto closed = std::move(requests); }
    // Destroying the unanswered promise wakes the waiting call() with a future_error.
    request.reset();
  }
  // Teardown runs in the reverse order of startup: camera, Media Foundation, COM.
  loop.release_camera();
  platform->shutdown_media_foundation();  // a failure here changes nothing
  platform->uninitialize_com();
}

}  // namespace

std::wstring class_key() { return L"Software\\Classes\\CLSID\\" + std::wstring{kCameraClassIdText}; }
std::wstring server_key() { return class_key() + L"\\InprocServer32"; }

// Code 0x80070005 with the text "Access is denied." gives "Access is denied. (0x80070005)";
// without a text only the hex number remains. Ten characters and the terminator fit the buffer.
std::string system_error_text(const Failure& failure) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(failure.code));
  return failure.text.empty() ? std::string{hex} : failure.text + " (" + hex + ")";
}

// Only the access-denied code yields a permission error, which lets callers tell it from other
// failures by kind instead of by text.
VirtualCameraError windows_error(std::string_view label, const Failure& failure) {
  std::string message{label};
  message += ": ";
  message += system_error_text(failure);
  return failure.code == kAccessDenied ? VirtualCameraError::permission_denied(std::move(message))
                                       : VirtualCameraError::backend(std::move(message));
}

// Ignores case for A to Z only and normalizes nothing else: "C:\Cam" equals "c:\cam", but not
// "C:/Cam".
bool same_path_text(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Encodes the text as UTF-8. The pair D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600 and is
// written as F0 9F 98 80.
std::string narrow(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): a wchar_t unit (UTF-16 here, a code point on Linux), never negative
    auto code = static_cast<std::uint32_t>(text[i]);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {  // a UTF-16 surrogate pair
      const auto low = static_cast<std::uint32_t>(text[i + 1]);  // NOLINT(bugprone-signed-char-misuse): as above
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        // The low half is already part of `code`, so the loop must not visit it again.
        ++i;
      }
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // Two bytes, five bits and then six: U+00E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::expected<std::wstring, VirtualCameraError> Registration::dll_path() {
  // Set but empty counts as unset: an empty base would make the path relative.
  auto setting = [this](const wchar_t* name) {
    auto value = platform_.environment(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  // In a 32-bit process on 64-bit Windows, ProgramFiles names the x86 folder while ProgramW6432
  // names the 64-bit one, hence this order.
  auto base = setting(L"ProgramW6432");
  if (!base) base = setting(L"ProgramFiles");
  if (!base) return std::unexpected(VirtualCameraError::backend("Program Files location unavailable"));
  std::wstring path = *base;
  // A base with or without a trailing separator gives the same path. A doubled one would make
  // same_path_text reject a matching registration.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += kInstallFolderName;
  path += L'\\';
  path += kDllFileName;
  return path;
}

// True only when a machine-wide server is registered, the expected DLL exists and both paths
// agree. An error from dll_path counts as invalid and its text is dropped.
bool Registration::machine_wide_valid() {
  auto registered = platform_.read_server_registration(RegistryRoot::LocalMachine, server_key());
  if (!registered) return false;
  auto dll = dll_path();
  if (!dll || !platform_.file_exists(*dll)) return false;
  return same_path_text(*registered, *dll);
}

std::optional<VirtualCameraError> Registration::remove_legacy_per_user() {
  auto registered = platform_.read_server_registration(RegistryRoot::CurrentUser, server_key());
  if (!registered) return std::nullopt;  // an empty class key is left alone
  platform_.log(log::Level::Info, "Removing legacy per-user camera registration: " + narrow(*registered));
  // Deletes the whole class key, not just the server subkey that was read above.
  const std::uint32_t result = platform_.delete_key_tree(RegistryRoot::CurrentUser, class_key());
  if (result == 0 || result == 2 || result == 3) return std::nullopt;  // done, or already gone
  return VirtualCameraError::backend(
      "remove legacy camera registration: " +
      system_error_text(Failure{hresult_from_win32(result), platform_.win32_error_text(result)}));
}

WindowsCameraDevice::WindowsCameraDevice(std::shared_ptr<CameraPlatform> platform) : platform_(std::move(platform)) {}

WindowsCameraDevice::~WindowsCameraDevice() {
  if (!worker_) return;
  (void)worker_->sender.send(WorkerRequest{RequestKind::Query, std::nullopt});  // the stop message
  // The queue is first in, first out, so earlier requests finish before the stop. The join also
  // works when the worker has already ended, and it is needed because destroying a joinable
  // std::thread terminates the process.
  if (worker_->thread.joinable()) worker_->thread.join();
}

// Blocks until the worker reports its startup. Nothing is returned on success.
std::optional<VirtualCameraError> WindowsCameraDevice::start_worker() {
  auto [sender, receiver] = RequestChannel<WorkerRequest>::make();
  std::promise<std::optional<VirtualCameraError>> handshake;
  auto initialised = handshake.get_future();
  std::thread thread;
  try {
    thread = std::thread(run_worker, platform_, std::move(receiver), std::move(handshake));
  } catch (const std::system_error& error) {
    return VirtualCameraError::backend("start camera worker", error.code().message());
  }
  std::optional<VirtualCameraError> result;
  try {
    result = initialised.get();
  } catch (const std::future_error&) {
    // The worker has given up its promise and is returning, so the join is short; without it the
    // joinable thread's destructor would end the process.
    thread.join();
    return VirtualCameraError::backend("camera worker initialization failed");
  }
  if (result) {
    thread.join();
    return result;
  }
  // Set only after a good handshake, so a failed start leaves it empty and the next install tries
  // again.
  worker_.emplace(Worker{std::move(sender), std::move(thread)});
  return std::nullopt;
}

// Needs a running worker_, which callers check first. Blocks until the worker answers, however
// long the camera call takes.
WorkerReply WindowsCameraDevice::call(RequestKind kind) {
  std::promise<WorkerReply> promise;
  auto reply = promise.get_future();
  if (!worker_->sender.send(WorkerRequest{kind, std::move(promise)})) {
    return std::unexpected(VirtualCameraError::backend("camera worker stopped"));
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(VirtualCameraError::backend("camera worker disconnected"));
  }
}

// The worker stays alive when the request fails, so another install reuses it instead of repeating
// the startup.
std::expected<VirtualCameraStatus, VirtualCameraError> WindowsCameraDevice::install() {
  if (!worker_) {
    if (auto error = start_worker()) return std::unexpected(*error);
  }
  auto reply = call(RequestKind::Install);
  if (!reply) return std::unexpected(reply.error());
  return VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt};
}

std::expected<VirtualCameraStatus, VirtualCameraError> WindowsCameraDevice::uninstall() {
  if (!worker_) {
    // No worker, so no camera: only the legacy registration, right here on the caller's thread.
    if (auto error = Registration{*platform_}.remove_legacy_per_user()) return std::unexpected(*error);
  } else if (auto reply = call(RequestKind::Remove); !reply) {
    return std::unexpected(reply.error());
  }
  return VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt};
}

// Never starts a worker, but waits for a running one to finish its earlier requests. A failed
// query becomes the Error state with the error's text as detail.
VirtualCameraStatus WindowsCameraDevice::status() {
  if (worker_) {
    auto reply = call(RequestKind::Query);
    if (!reply) return {VirtualCameraState::Error, debug_string(reply.error())};
    if (*reply) return {VirtualCameraState::Installed, std::nullopt};
  }
  // Reached without a worker or when it holds no camera. The detail tells a valid installation
  // that is not running from one that is absent or invalid.
  if (Registration{*platform_}.machine_wide_valid()) {
    return {VirtualCameraState::NotInstalled, std::string{kRegisteredButNotRunning}};
  }
  return {VirtualCameraState::NotInstalled, std::nullopt};
}

}  // namespace mirelvanta::windows_camera
