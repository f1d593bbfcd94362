// The Windows controller with the real platform under Wine: real COM and Media Foundation start-up on
// the worker, the real registry of the throwaway prefix, real files and environment variables. Only
// MFCreateVirtualCamera (absent under Wine) is a substitute.

#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <mutex>

#include "common/thread_name.hpp"
#include "virtual_camera/windows/windows_camera_device.hpp"
#include "virtual_camera/windows/windows_camera_platform.hpp"

namespace mirelvanta::windows_camera {
namespace {

constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005);

// Sets the thread's error information, as a system call that fails with a description does.
void leave_error_info(const std::wstring& text) {
  // The object starts with one reference, released at the end; a failed creation leaves the
  // thread's error information as it was.
  ICreateErrorInfo* created = nullptr;
  if (FAILED(CreateErrorInfo(&created))) return;
  created->SetDescription(const_cast<wchar_t*>(text.c_str()));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    // Stored per thread, so this has to run on the thread whose later failure is to be tested. The
    // system keeps a reference of its own, so ours can go.
    SetErrorInfo(0, info);
    info->Release();
  }
  created->Release();
}

// The counters are atomic because the worker changes them and the test's thread reads them. Tests
// set and read the plain fields between controller calls, when no creation is running.
class FakeApi final : public VirtualCameraApi {
 public:
  std::atomic<int> creations{0};
  std::atomic<int> shutdowns{0};
  // Built on the test's thread and returned as it is, so it cannot pick up error information that
  // the worker's thread holds.
  std::optional<Failure> create_failure;
  std::optional<HRESULT> fail_with;  // read through failure_of on the worker, as the system API does
  std::wstring leave_error_text;     // error information a successful creation leaves behind
  std::string thread_name;

  CallResult create_virtual_camera(const std::wstring& friendly_name, const std::wstring& source_id,
                                   std::unique_ptr<Camera>& camera) override {
    thread_name = current_thread_name();
    if (friendly_name != L"Mirelvanta Camera" || source_id != L"{8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}") {
      // Returned before the count goes up: creations counts calls with the expected arguments,
      // failed ones included.
      return Failure{E_INVALIDARG, "unexpected arguments"};
    }
    ++creations;
    if (create_failure) return create_failure;
    if (fail_with) return failure_of(*fail_with);
    if (!leave_error_text.empty()) leave_error_info(leave_error_text);
    camera = std::make_unique<HeldCamera>(*this);
    return std::nullopt;
  }

 private:
  class HeldCamera final : public Camera {
   public:
    explicit HeldCamera(FakeApi& api) : api_(api) {}
    CallResult start() override { return std::nullopt; }
    CallResult remove() override { return std::nullopt; }
    CallResult shutdown() override {
      ++api_.shutdowns;
      return std::nullopt;
    }

   private:
    FakeApi& api_;
  };
};

// GetTempPathW returns a path that ends in a backslash, so the name follows directly; process 1234
// gets mirelvanta-pf-1234, which keeps test processes running side by side apart.
std::wstring temp_base() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring{temp} + L"mirelvanta-pf-" + std::to_wstring(GetCurrentProcessId());
}

bool key_exists(HKEY root, const std::wstring& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

void write_value(HKEY root, const std::wstring& key, DWORD type, const std::wstring& text) {
  HKEY created = nullptr;
  // Creates missing parent keys too, so a server key can be written while its class key does not
  // exist yet.
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &created, nullptr), ERROR_SUCCESS);
  // A null name selects the key's default value. The size is in bytes and counts the terminating
  // zero: two characters give (2 + 1) * 2 = 6.
  ASSERT_EQ(RegSetValueExW(created, nullptr, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(created);
}

class WindowsCameraPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = temp_base();
    // May already exist from an earlier test in this process, so the result is not checked;
    // creating the file below fails if the folder is missing.
    CreateDirectoryW(base.c_str(), nullptr);
    CreateDirectoryW((base + L"\\Mirelvanta Camera").c_str(), nullptr);
    dll = base + L"\\Mirelvanta Camera\\mirelvanta_vcam.dll";
    // An empty file is enough, since these tests need the DLL to exist, not to load.
    HANDLE file = CreateFileW(dll.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    SetEnvironmentVariableW(L"ProgramW6432", base.c_str());
    // The registry outlives a test, so both roots are cleared before as well as after it; a key
    // that is already absent is no error here.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key().c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, class_key().c_str());
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key().c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, class_key().c_str());
    DeleteFileW(dll.c_str());
  }

  std::unique_ptr<WindowsCameraDevice> device(std::shared_ptr<VirtualCameraApi> camera_api) {
    // The callback uses the fixture's fields, so a controller must be gone before the fixture is.
    // The level is dropped, and the lock is there in case a line comes from the worker.
    auto platform = std::make_shared<WindowsCameraPlatform>(std::move(camera_api), [this](log::Level, std::string_view line) {
      std::lock_guard lock{log_mutex};
      log_lines.emplace_back(line);
    });
    return std::make_unique<WindowsCameraDevice>(std::move(platform));
  }

  std::wstring base, dll;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
};

const VirtualCameraStatus kInstalled{VirtualCameraState::Installed, std::nullopt};
const VirtualCameraStatus kNotInstalled{VirtualCameraState::NotInstalled, std::nullopt};
const VirtualCameraStatus kRegisteredIdle{VirtualCameraState::NotInstalled, std::string{kRegisteredButNotRunning}};

TEST_F(WindowsCameraPlatformTest, MachineWideRegistrationRules) {
  struct Case {
    const char* name;
    DWORD type;
    // A function of the path because the folder name holds the process id and is known only at run
    // time.
    std::function<std::wstring(const std::wstring&)> value;  // from the DLL path
    bool valid;
  };
  auto upper = [](std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
    return text;
  };
  // The value's type matters as much as its text: the exact path is refused when stored as
  // REG_EXPAND_SZ or REG_BINARY.
  const Case cases[] = {
      {"exact path", REG_SZ, [](const std::wstring& d) { return d; }, true},
      {"other letter case", REG_SZ, upper, true},
      {"other folder", REG_SZ, [](const std::wstring&) { return std::wstring{L"C:\\Other\\mirelvanta_vcam.dll"}; },
       false},
      {"expandable string", REG_EXPAND_SZ, [](const std::wstring& d) { return d; }, false},
      {"binary", REG_BINARY, [](const std::wstring& d) { return d; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, class_key().c_str());
    write_value(HKEY_LOCAL_MACHINE, server_key(), c.type, c.value(dll));
    // Each row needs its own counter and controller; a camera held from an earlier row would let
    // install succeed without looking at the registry.
    auto fake = std::make_shared<FakeApi>();
    auto controller = device(fake);
    EXPECT_EQ(controller->status(), c.valid ? kRegisteredIdle : kNotInstalled);
    auto result = controller->install();
    if (c.valid) {
      EXPECT_EQ(result, kInstalled);
      EXPECT_EQ(fake->creations, 1);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), VirtualCameraError::backend(
                                    "machine-wide camera registration is missing or points elsewhere; reinstall the MSI"));
      EXPECT_EQ(fake->creations, 0);
    }
  }
}

TEST_F(WindowsCameraPlatformTest, MissingRegistrationAndMissingDll) {
  auto controller = device(api);
  EXPECT_EQ(controller->status(), kNotInstalled);
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  DeleteFileW(dll.c_str());
  auto result = controller->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VirtualCameraError::backend("camera DLL missing: " + narrow(dll)));
}

TEST_F(WindowsCameraPlatformTest, ProgramFilesIsTheFallback) {
  // Null deletes the variable. It is not restored here because SetUp sets it again before the next
  // test.
  SetEnvironmentVariableW(L"ProgramW6432", nullptr);
  wchar_t saved[MAX_PATH] = {};
  // Zero means that the variable was unset or empty, and it is then deleted again at the end.
  const DWORD had = GetEnvironmentVariableW(L"ProgramFiles", saved, MAX_PATH);
  SetEnvironmentVariableW(L"ProgramFiles", base.c_str());
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  auto controller = device(api);
  EXPECT_EQ(controller->status(), kRegisteredIdle);
  EXPECT_EQ(controller->install(), kInstalled);
  // Ends the controller before the variable changes back, since the environment belongs to the
  // whole process.
  controller.reset();
  SetEnvironmentVariableW(L"ProgramFiles", had != 0 ? saved : nullptr);
}

TEST_F(WindowsCameraPlatformTest, LegacyPerUserRegistrationIsDeletedWholeBeforeCreation) {
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  write_value(HKEY_CURRENT_USER, server_key(), REG_SZ, L"C:\\Users\\old\\mirelvanta_vcam.dll");
  // A key beside the server key: deleting the server key alone would leave it, and the class key
  // with it.
  write_value(HKEY_CURRENT_USER, class_key() + L"\\Other", REG_SZ, L"x");
  auto controller = device(api);
  EXPECT_EQ(controller->install(), kInstalled);
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, class_key()));
  EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, server_key()));
  std::lock_guard lock{log_mutex};
  EXPECT_EQ(log_lines, (std::vector<std::string>{
                           "Removing legacy per-user camera registration: C:\\Users\\old\\mirelvanta_vcam.dll"}));
}

TEST_F(WindowsCameraPlatformTest, ClassKeyWithoutServerValueStays) {
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  HKEY created = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, class_key().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &created,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);
  auto controller = device(api);
  EXPECT_EQ(controller->uninstall(), kNotInstalled);  // before any install: no worker
  EXPECT_FALSE(controller->worker_running());
  EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, class_key()));
}

TEST_F(WindowsCameraPlatformTest, WorkerOwnsComAndTheCameraUntilTheControllerGoes) {
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  auto controller = device(api);
  ASSERT_EQ(controller->install(), kInstalled);
  EXPECT_EQ(api->thread_name, "virtual-camera-com");
  EXPECT_EQ(controller->install(), kInstalled);
  EXPECT_EQ(api->creations, 1);
  EXPECT_EQ(controller->status(), kInstalled);
  controller.reset();
  // No uninstall ran, so this shutdown comes from destroying the controller, which has to wait for
  // the worker before the count is read.
  EXPECT_EQ(api->shutdowns, 1);
}

TEST_F(WindowsCameraPlatformTest, AccessDeniedIsPermissionDenied) {
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  api->create_failure = failure_of(kAccessDenied);
  auto result = device(api)->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, VirtualCameraError::Kind::PermissionDenied);
  // rfind with position 0 tests for a prefix. The text between prefix and code comes from the
  // system and can vary with its language, so it is not compared.
  EXPECT_EQ(result.error().message.rfind("create virtual camera: ", 0), 0u);
  EXPECT_NE(result.error().message.find("(0x80070005)"), std::string::npos);
}

TEST_F(WindowsCameraPlatformTest, AnEarlierCallsErrorInformationDoesNotLabelALaterFailure) {
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  auto controller = device(api);
  // The first creation succeeds but leaves text on the worker's thread. The same controller, hence
  // the same worker, then has to serve the failing creation, or the old text could not get in its
  // way.
  api->leave_error_text = L"text an earlier call left";
  ASSERT_EQ(controller->install(), kInstalled);
  ASSERT_EQ(controller->uninstall(), kNotInstalled);
  api->leave_error_text.clear();
  // Used instead of create_failure because the message has to be built on the worker, where the
  // old text would be found.
  api->fail_with = kAccessDenied;
  auto result = controller->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(api->creations, 2);
  EXPECT_EQ(result.error().message.find("earlier call"), std::string::npos) << result.error().message;
  EXPECT_NE(result.error().message.find("(0x80070005)"), std::string::npos) << result.error().message;
}

TEST_F(WindowsCameraPlatformTest, EmptyProgramW6432FallsBackToProgramFiles) {
  // Sets an empty variable, where null would delete it; GetEnvironmentVariableW returns 0 in both
  // cases.
  SetEnvironmentVariableW(L"ProgramW6432", L"");
  wchar_t saved[MAX_PATH] = {};
  const DWORD had = GetEnvironmentVariableW(L"ProgramFiles", saved, MAX_PATH);
  SetEnvironmentVariableW(L"ProgramFiles", base.c_str());
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  auto controller = device(api);
  EXPECT_EQ(controller->install(), kInstalled);
  controller.reset();
  SetEnvironmentVariableW(L"ProgramFiles", had != 0 ? saved : nullptr);
}

TEST_F(WindowsCameraPlatformTest, WithoutTheSystemCameraApiInstallIsAClearBackendError) {
  write_value(HKEY_LOCAL_MACHINE, server_key(), REG_SZ, dll);
  // Uses the real entry point, which install reaches because the registration and the DLL are in
  // order.
  auto result = device(system_virtual_camera_api())->install();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, VirtualCameraError::Kind::Backend);
  EXPECT_EQ(result.error().message.rfind("create virtual camera: MFCreateVirtualCamera needs Windows 11", 0), 0u)
      << result.error().message;
}

}  // namespace
}  // namespace mirelvanta::windows_camera
