// The host below its window on Windows, under Wine: the real command table and dispatcher over the
// real Windows services. The known folders are redirected to a folder with a Cyrillic name (as a user
// named in Cyrillic has them); only MFCreateVirtualCamera (absent under Wine) is a substitute, and a
// frame posted through the frame endpoint is read back by the shipped media source DLL in another
// process.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>

#include "common/windows_text.hpp"
#include "dispatch/host_commands.hpp"
#include "dispatch/virtual_camera_binding.hpp"
#include "frame_ring/ring_path.hpp"
#include "logging/host_logger.hpp"
#include "paths/app_dirs.hpp"
#include "shell/window_state.hpp"
#include "storage/host_files.hpp"
#include "support/host_test_support.hpp"
#include "support/substitute_camera_api.hpp"
#include "virtual_camera/convert.hpp"
#include "virtual_camera/protocol.hpp"
#include "virtual_camera/windows/windows_camera_device.hpp"
#include "virtual_camera/windows/windows_device_factory.hpp"

namespace mirelvanta {
namespace {

namespace fs = std::filesystem;
using dispatch::Dispatcher;
using nlohmann::json;

// Per-user registry key whose "AppData" and "Local AppData" values the environment below saves,
// redirects and puts back.
constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Folder of the running program. The + 1 keeps the trailing backslash, so a file name can be
// appended directly: "C:\t\a.exe" gives "C:\t\".
std::wstring module_directory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text{path, length};
  return text.substr(0, text.find_last_of(L'\\') + 1);
}

// Reads a string value without expanding it: RRF_NOEXPAND keeps references such as %USERPROFILE%
// as written, so the text can later be restored unchanged. A missing value, another type or text
// too long for the buffer gives nullopt.
std::optional<std::wstring> read_string(HKEY root, const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring{buffer};
}

// Creates the key if it is absent, then sets the value; a null name sets the key's default value.
// The ASSERT macros return from this helper only, so a caller carries on after a failure, with the
// test marked as failed.
void write_string(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type, const std::wstring& text) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr), ERROR_SUCCESS);
  // The registry wants the size in bytes with the terminator included: two characters make (2 + 1)
  // * 2 = 6 bytes.
  ASSERT_EQ(RegSetValueExW(opened, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(opened);
}

// Nullopt means that the value did not exist before, so it is deleted again instead of being left
// behind as an empty string.
void restore_string(HKEY root, const wchar_t* key, const wchar_t* name, const std::optional<std::wstring>& value) {
  if (value) {
    write_string(root, key, name, REG_EXPAND_SZ, *value);
  } else {
    RegDeleteKeyValueW(root, key, name);
  }
}

// The user's folders for the whole program: AppData and Local AppData under "<temp>\Пользователь-<pid>",
// the ring file beside them (MIRELVANTA_VCAM_RING, which a child process inherits), and Program Files
// where the camera's DLL is looked for.
class WindowsUserEnvironment final : public ::testing::Environment {
 public:
  // Built afresh on each call, yet the same throughout the run because the process id does not
  // change. GetTempPathW ends its result with a backslash, so the folder name can follow directly.
  static fs::path base() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return fs::path{std::wstring{temp} + L"Пользователь-" + std::to_wstring(GetCurrentProcessId())};
  }
  static fs::path roaming() { return base() / L"AppData" / L"Roaming"; }
  static fs::path local() { return base() / L"AppData" / L"Local"; }
  static fs::path ring() { return base() / L"камера" / L"vcam-ring.bin"; }
  static fs::path program_files() { return base() / L"Program Files"; }

  void SetUp() override {
    fs::create_directories(roaming());
    fs::create_directories(local());
    fs::create_directories(ring().parent_path());
    // The old values must be read before the writes below, or the redirected paths would be saved
    // and later restored as if they were the user's own.
    old_roaming_ = read_string(HKEY_CURRENT_USER, kShellFolders, L"AppData");
    old_local_ = read_string(HKEY_CURRENT_USER, kShellFolders, L"Local AppData");
    write_string(HKEY_CURRENT_USER, kShellFolders, L"AppData", REG_EXPAND_SZ, roaming().wstring());
    write_string(HKEY_CURRENT_USER, kShellFolders, L"Local AppData", REG_EXPAND_SZ, local().wstring());
    // Set before any test runs, and so before a fixture resolves its ring path in a member
    // initializer.
    _wputenv_s(L"MIRELVANTA_VCAM_RING", ring().c_str());
    _wputenv_s(L"ProgramW6432", program_files().c_str());
  }
  void TearDown() override {
    // The registry goes back first, so the user's folders are restored even if the deletion below
    // fails. The error code overload keeps a file that is still in use from failing the run.
    restore_string(HKEY_CURRENT_USER, kShellFolders, L"AppData", old_roaming_);
    restore_string(HKEY_CURRENT_USER, kShellFolders, L"Local AppData", old_local_);
    std::error_code ignored;
    fs::remove_all(base(), ignored);
  }

 private:
  std::optional<std::wstring> old_roaming_, old_local_;
};

// The variable exists to run the registration during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WindowsUserEnvironment);

using test::SubstituteCameraApi;

// Turns the dispatcher's callback into a blocking call. The arguments are raw text, so a test can
// send JSON that the parser is meant to refuse. A reply that does not come within kGuard becomes
// the error "no reply", so the test fails instead of hanging.
CommandResult call_text(const Dispatcher& dispatcher, std::string_view command, std::string_view args) {
  std::promise<CommandResult> promise;
  auto future = promise.get_future();
  dispatcher.dispatch(command, args, [&promise](CommandResult result) { promise.set_value(std::move(result)); });
  if (future.wait_for(test::kGuard) != std::future_status::ready) return dispatch::text_error("no reply");
  return future.get();
}

// A braced list of pairs that each start with a string becomes a JSON object, which is how the
// tests write their arguments: {{"filename", "x"}, {"data", 1}} is sent as an object with two
// keys.
CommandResult call(const Dispatcher& dispatcher, std::string_view command, const json& args = json::object()) {
  return call_text(dispatcher, command, args.dump());
}

// The expected path is built from the redirected folder, not asked of the host's path code, so
// comparing the two is a real check.
fs::path data_dir() { return WindowsUserEnvironment::roaming() / L"com.mirelvanta.desktop"; }

class HostServicesTest : public ::testing::Test {
 protected:
  // Gives each test an empty data folder, so defaults and file counts do not depend on the test
  // before. This body runs after the members below have been built.
  HostServicesTest() {
    std::error_code ignored;
    fs::remove_all(data_dir(), ignored);
  }
  // This body runs while the members still exist. The runtime is shut down before the camera
  // output is stopped, and the output before its device; the members are then destroyed in reverse
  // order of declaration.
  ~HostServicesTest() override {
    runtime_.shutdown();
    output_.stop_on_exit();
    output_.stop_device_on_exit();
  }

  // The Windows program's assembly: the ring path shared with the media source, the camera controller
  // of this platform, and the command table over the platform's folders and notifications.
  static dispatch::HostCommandServices services(VirtualCameraOutput& output) {
    dispatch::HostCommandServices services;
    services.virtual_camera = dispatch::bind_virtual_camera(output);
    return services;
  }

  // The order of these members matters, since they are initialized from top to bottom: output_
  // uses api_ and ring_path_, and dispatcher_ uses output_ and runtime_. Moving a user above what
  // it uses would hand it an object that is not yet built.
  test::LogCapture log_;
  // Shared with the camera device, so a test can still read the counts of creations and removals
  // after handing it over.
  std::shared_ptr<SubstituteCameraApi> api_ = std::make_shared<SubstituteCameraApi>();
  fs::path ring_path_ = resolve_ring_path();
  VirtualCameraOutput output_ =
      VirtualCameraOutput::create(windows_camera::make_windows_camera_device(api_), ring_path_);
  tasks::TaskRuntime runtime_;
  Dispatcher dispatcher_{dispatch::host_command_table(services(output_)), runtime_};
};

TEST_F(HostServicesTest, TheFoldersAreTheKnownFoldersUnderACyrillicUserName) {
  EXPECT_EQ(paths::app_data_dir().value(), data_dir());
  // Logs belong under Local AppData, unlike the data folder, so the fixture's clearing of the data
  // folder does not touch them.
  EXPECT_EQ(paths::app_log_dir().value(), WindowsUserEnvironment::local() / L"com.mirelvanta.desktop" / L"logs");
  EXPECT_EQ(ring_path_, WindowsUserEnvironment::ring());
}

TEST_F(HostServicesTest, TheLogFileOpensInTheLogFolderAndKeepsUtf8Text) {
  const auto dir = paths::app_log_dir().value();
  const auto file = log::start_file_output(dir);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(*file, dir / L"mirelvanta.log");
  log::info("windows_test", "запись в журнал");
  // The output is stopped before the file is read, so the check does not depend on when a running
  // output writes its lines out.
  log::stop_file_output();
  const auto text = test::read_file(*file);
  EXPECT_NE(text.find("[windows_test][INFO] запись в журнал"), std::string::npos) << text;
}

TEST_F(HostServicesTest, PreferencesRoundTripInTheRoamingFolder) {
  // No file exists yet, so these are the defaults. Comparing the text also pins the key order: a
  // plain nlohmann json object sorts its keys and would put "language" first.
  EXPECT_EQ(call(dispatcher_, "load_preferences")->dump(), R"({"theme":"system","language":null})");
  const auto saved = call(dispatcher_, "save_preferences", {{"preferences", {{"theme", "dark"}, {"language", "ru"}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(call(dispatcher_, "load_preferences")->dump(), R"({"theme":"dark","language":"ru"})");
  EXPECT_TRUE(fs::exists(data_dir() / L"preferences.json"));
  EXPECT_FALSE(fs::exists(data_dir() / L"preferences.tmp"));
}

TEST_F(HostServicesTest, AReplaceThatFailsKeepsTheOldFileAndDeletesTheTemporaryOne) {
  ASSERT_TRUE(call(dispatcher_, "save_preferences", {{"preferences", {{"theme", "light"}}}}).has_value());
  const auto target = data_dir() / L"preferences.json";
  // Held open without delete sharing, as a virus scanner or a backup program may hold it.
  const HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto failed = call(dispatcher_, "save_preferences", {{"preferences", {{"theme", "dark"}}}});
  // Released before the assertions, because a failed ASSERT returns at once and would leave the
  // file locked for the tests that follow.
  CloseHandle(held);
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(failed.error().get<std::string>().rfind("Failed to ", 0), 0u) << failed.error();
  EXPECT_FALSE(fs::exists(data_dir() / L"preferences.tmp"));
  EXPECT_EQ(call(dispatcher_, "load_preferences")->dump(), R"({"theme":"light","language":null})");
}

TEST_F(HostServicesTest, ATemporaryFileThatCannotBeWrittenKeepsTheOldFile) {
  ASSERT_TRUE(call(dispatcher_, "save_emergency_data", {{"filename", "crash"}, {"data", {{"n", 1}}}}).has_value());
  // A directory with the temporary file's name blocks the write. The first save has to come before
  // it, because create_directory makes a single level and the recovery folder must already exist.
  fs::create_directory(data_dir() / L"recovery" / L"crash.tmp");
  const auto failed = call(dispatcher_, "save_emergency_data", {{"filename", "crash"}, {"data", {{"n", 2}}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()["type"], "IoError");
  EXPECT_EQ(call(dispatcher_, "load_emergency_data", {{"filename", "crash"}})->dump(), R"({"n":1})");
}

TEST_F(HostServicesTest, RecoveryFilesRoundTripAndBadNamesAreRefused) {
  const json data = {{"draft", "черновик"}, {"items", {1, 2, 3}}};
  ASSERT_TRUE(call(dispatcher_, "save_emergency_data", {{"filename", "session_1.backup"}, {"data", data}}).has_value());
  // The extension is appended to the whole name and does not replace ".backup".
  EXPECT_TRUE(fs::exists(data_dir() / L"recovery" / L"session_1.backup.json"));
  EXPECT_EQ(*call(dispatcher_, "load_emergency_data", {{"filename", "session_1.backup"}}), data);
  EXPECT_EQ(call(dispatcher_, "load_emergency_data", {{"filename", "absent"}}).error().dump(),
            R"({"type":"FileNotFound"})");

  const std::string kCharacters =
      "Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed";
  const struct {
    std::string name;
    // The long name is one character past the limit of 100. "a.b.c" is refused although
    // "session_1.backup" above was accepted, so one inner dot passes and two do not. The Cyrillic
    // name shows that letters outside ASCII do not count as alphanumeric here.
    std::string message;
  } cases[] = {
      {"", "Filename cannot be empty"},
      {std::string(101, 'a'), "Filename too long (max 100 characters)"},
      {"..\\escape", kCharacters},
      {"../escape", kCharacters},
      {"C:\\Windows\\x", kCharacters},
      {"a.b.c", kCharacters},
      {"имя", kCharacters},
      {"CON:", kCharacters},
  };
  for (const auto& c : cases) {
    for (const char* command : {"save_emergency_data", "load_emergency_data"}) {
      const auto refused = call(dispatcher_, command, {{"filename", c.name}, {"data", 1}});
      ASSERT_FALSE(refused.has_value()) << command << " " << c.name;
      // ordered_json keeps "type" ahead of "message", as the reply has them; the plain json type
      // would sort "message" first and the texts would differ.
      EXPECT_EQ(refused.error().dump(),
                nlohmann::ordered_json({{"type", "ValidationError"}, {"message", c.message}}).dump())
          << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(WindowsUserEnvironment::base() / L"escape.json"));
}

// Names that Windows takes for devices (CON, NUL, COM1, ...; with an extension too) pass the name rule as
// they do on Linux, and must be ordinary files in the recovery folder, never the device.
TEST_F(HostServicesTest, DeviceNamesAreOrdinaryRecoveryFiles) {
  for (const char* name : {"CON", "nul", "AUX", "PRN", "COM1", "LPT1", "CONIN", "nul.backup"}) {
    const json data = {{"name", name}};
    const auto saved = call(dispatcher_, "save_emergency_data", {{"filename", name}, {"data", data}});
    ASSERT_TRUE(saved.has_value()) << name << ": " << saved.error();
    const auto loaded = call(dispatcher_, "load_emergency_data", {{"filename", name}});
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error();
    EXPECT_EQ(*loaded, data) << name;
  }
  std::vector<std::string> names;
  auto listing = storage::system_directory_listing()(data_dir() / L"recovery");
  ASSERT_TRUE(listing.has_value()) << listing.error();
  while (auto entry = (*listing)->next()) names.push_back(entry->value());
  // A directory listing promises no order. The sort goes by byte value, so capitals come before
  // small letters and "CON.json" before "CONIN.json", since '.' is less than 'I'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AUX.json", "COM1.json", "CON.json", "CONIN.json", "LPT1.json", "PRN.json",
                                             "nul.backup.json", "nul.json"}));
  // The files were only just written, so the sweep passes over them and reports 0 removed.
  EXPECT_EQ(call(dispatcher_, "cleanup_old_recovery_files")->dump(), "0");
  // Removed the host's way: std::filesystem, like much other software, would open the devices instead.
  for (const auto& name : names) {
    EXPECT_TRUE(storage::remove_file(data_dir() / L"recovery" / storage::utf8_path(name)).has_value()) << name;
  }
}

TEST_F(HostServicesTest, TheSweepRemovesOnlyFilesOlderThanAWeek) {
  ASSERT_TRUE(call(dispatcher_, "save_emergency_data", {{"filename", "old"}, {"data", 1}}).has_value());
  ASSERT_TRUE(call(dispatcher_, "save_emergency_data", {{"filename", "new"}, {"data", 2}}).has_value());
  const auto old_file = data_dir() / L"recovery" / L"old.json";
  // Permission to write attributes is enough for SetFileTime; the contents are not opened for
  // writing.
  const HANDLE file = CreateFileW(old_file.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The two 32-bit halves are joined so that the subtraction can borrow from the high one. Eight
  // days are 691,200 seconds, or 6,912,000,000,000 steps, far more than the low half can hold.
  ULARGE_INTEGER time{};
  time.LowPart = now.dwLowDateTime;
  time.HighPart = now.dwHighDateTime;
  time.QuadPart -= 8ULL * 24 * 3600 * 10'000'000;  // eight days in 100 ns steps
  const FILETIME eight_days_ago{time.LowPart, time.HighPart};
  // Only the last write time is moved; the null arguments leave the creation and access times
  // alone. The sweep must therefore judge age by the last write.
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &eight_days_ago));
  CloseHandle(file);
  // A Cyrillic name in the folder is listed, judged and kept like any other.
  test::write_file(data_dir() / L"recovery" / L"заметка.json", "{}");

  // Of the three files only "old" is past the limit. It is set at eight days rather than exactly
  // seven, so the result does not hang on the moment of the call.
  EXPECT_EQ(call(dispatcher_, "cleanup_old_recovery_files")->dump(), "1");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(data_dir() / L"recovery" / L"заметка.json"));
  EXPECT_EQ(call(dispatcher_, "load_emergency_data", {{"filename", "new"}})->dump(), "2");
}

// The window's state file in the application data folder, as the Windows shell keeps it.
TEST_F(HostServicesTest, TheWindowStateFileIsKeptInTheDataFolderAndSurvivesAFailedSave) {
  const auto file = paths::app_data_dir().value() / shell::kWindowStateFileName;
  // The fixture has deleted this folder and no command has run to create it again.
  fs::create_directories(file.parent_path());
  const shell::WindowState state{1200, 800, 40, 30, false, true, false, false};
  ASSERT_TRUE(shell::save_window_state(file, "main", state).has_value());
  EXPECT_EQ(shell::load_window_state(file, "main").value(), state);
  // Held open without delete sharing: the replace fails, the saved state stays.
  const HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  shell::WindowState moved = state;
  // One changed field is enough to tell the two states apart: if the failed save had reached the
  // file, the load below would not equal the first state.
  moved.x = 500;
  EXPECT_FALSE(shell::save_window_state(file, "main", moved).has_value());
  CloseHandle(held);
  EXPECT_EQ(shell::load_window_state(file, "main").value(), state);
  EXPECT_FALSE(fs::exists(storage::temp_path_for(file)));
}

TEST_F(HostServicesTest, BadCallsAreRefusedAsOnLinux) {
  EXPECT_EQ(call(dispatcher_, "format_disk").error(), "command format_disk not found");
  // The 129 arrays sit inside the outer object, so the text nests 130 levels deep, past the limit
  // of 128. It goes through call_text as text and is refused before any recovery file is written.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(call_text(dispatcher_, "save_emergency_data", R"({"filename": "x", "data": )" + deep + "}").error(),
            "invalid args for command `save_emergency_data`: recursion limit exceeded: more than 128 nested arrays or "
            "objects");
  EXPECT_FALSE(fs::exists(data_dir() / L"recovery" / L"x.json"));
}

// Wine's own notification area lives in its explorer process, which starts with the first window when
// a display is there (the test's main entry runs under Xvfb); without a display there is none.
bool notification_area_present() { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

TEST(WindowsNotifications, TheNotificationAreaTakesTheBalloon) {
  const auto service = make_desktop_notification_service();
  ASSERT_TRUE(notification_area_present()) << "run with a display: Wine starts its notification area with one";
  EXPECT_TRUE(send_native_notification(*service, "Обработка завершена", std::string{"Видео готово"}).has_value());
  EXPECT_TRUE(send_native_notification(*service, "Без текста", std::nullopt).has_value());
  // Longer than the balloon's fields (63 and 255 UTF-16 units), with a surrogate pair across the cut.
  std::string long_title = std::string(62, 't') + "\xF0\x9F\x98\x80";
  EXPECT_TRUE(send_native_notification(*service, long_title, std::string(400, 'b')).has_value());
}

// Needs the opposite surroundings to the WindowsNotifications test, so the two belong in separate
// runs, one with a display and one without.
TEST(WindowsNotificationsWithoutDisplay, WithoutANotificationAreaTheCallFailsAndSaysSo) {
  test::LogCapture log;
  const auto service = make_desktop_notification_service();
  ASSERT_FALSE(notification_area_present()) << "run without a display";
  const auto shown = send_native_notification(*service, "Title", std::nullopt);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().rfind("Failed to send notification: the notification area is not available", 0), 0u)
      << shown.error();
  const auto errors = log.messages(log::Level::Error);
  // The failure is reported twice, once to the caller and once in the log, each with its own
  // prefix. The count makes sure that it is logged a single time.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to send native notification: the notification area is not available", 0), 0u);
}

TEST_F(HostServicesTest, TheNotificationCommandAnswersThroughTheDispatcher) {
  ASSERT_TRUE(notification_area_present());
  // A null body is accepted and means no text, while a missing title is refused below. Success
  // carries no data, so the reply is JSON null.
  EXPECT_TRUE(call(dispatcher_, "send_native_notification", {{"title", "Готово"}, {"body", nullptr}})->is_null());
  EXPECT_EQ(call(dispatcher_, "send_native_notification", {{"body", "x"}}).error(),
            "command send_native_notification missing required key title");
}

// The camera's DLL where the installer puts it, and (when `registered`) the machine-wide class
// registration it makes, in the throwaway prefix.
class InstalledCamera {
 public:
  explicit InstalledCamera(bool registered) {
    const auto folder = WindowsUserEnvironment::program_files() / L"Mirelvanta Camera";
    fs::create_directories(folder);
    const auto dll = folder / L"mirelvanta_vcam.dll";
    // The file is empty, so it can serve only as a path to be found and not as a module to load.
    test::write_file(dll, "");
    // Clears whatever an earlier run left behind; otherwise the unregistered case could find an
    // old registration.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, windows_camera::class_key().c_str());
    if (registered) write_string(HKEY_LOCAL_MACHINE, windows_camera::server_key(), nullptr, REG_SZ, dll.wstring());
  }
  // Removes only the registration. The DLL file stays until the environment deletes its whole
  // folder tree.
  ~InstalledCamera() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, windows_camera::class_key().c_str()); }
  // A copy would delete the registration in its destructor while the first object still relied on
  // it.
  InstalledCamera(const InstalledCamera&) = delete;
  InstalledCamera& operator=(const InstalledCamera&) = delete;
};

TEST_F(HostServicesTest, WithoutTheMachineWideRegistrationInstallSaysReinstall) {
  InstalledCamera unregistered{false};
  EXPECT_EQ(call(dispatcher_, "get_virtual_camera_status")->dump(), R"({"state":"notInstalled","detail":null})");
  EXPECT_EQ(
      call(dispatcher_, "install_virtual_camera").error().dump(),
      R"({"kind":"backend","message":"machine-wide camera registration is missing or points elsewhere; reinstall the MSI"})");
  // The refusal has to come before the camera API is asked to create anything.
  EXPECT_EQ(api_->creations, 0);
  EXPECT_EQ(
      call(dispatcher_, "start_virtual_camera_stream", {{"width", 1280}, {"height", 720}, {"fps", 30}}).error()["kind"],
      "invalidState");
}

// Runs the whole life of the camera in the order that its states require: install, start, post a
// frame, read it back, stop, uninstall.
TEST_F(HostServicesTest, TheCameraCommandsDriveTheWorkerAndAFrameReachesTheMediaSourceInAnotherProcess) {
  InstalledCamera installed{true};
  EXPECT_EQ(call(dispatcher_, "install_virtual_camera")->dump(), R"({"state":"installed","detail":null})");
  EXPECT_EQ(api_->creations, 1);
  // 640 x 480 is refused even with the camera installed, and the start that follows shows that the
  // refusal does not block a later valid one.
  EXPECT_EQ(
      call(dispatcher_, "start_virtual_camera_stream", {{"width", 640}, {"height", 480}, {"fps", 30}}).error()["kind"],
      "invalidFrame");
  EXPECT_EQ(call(dispatcher_, "start_virtual_camera_stream", {{"width", 1280}, {"height", 720}, {"fps", 30}})->dump(),
            R"({"state":"streaming","detail":null})");

  // A picture as the page posts it: 1280 x 720 RGBA, a colour ramp so that every row differs.
  constexpr std::uint32_t kWidth = 1280, kHeight = 720;
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      auto* pixel = &rgba[(std::size_t{y} * kWidth + x) * 4];
      // The casts keep the low byte, so x = 300 gives 44.
      pixel[0] = static_cast<std::uint8_t>(x);
      pixel[1] = static_cast<std::uint8_t>(y);
      pixel[2] = static_cast<std::uint8_t>(x + y);
      pixel[3] = 255;
    }
  }
  // The expected bytes, 1280 * 720 * 3 / 2 = 1,382,400 of them, come from the conversion function
  // itself. The comparison at the end therefore tests the way from the endpoint to the reader, not
  // the colour arithmetic.
  std::vector<std::uint8_t> expected(std::size_t{kWidth} * kHeight * 3 / 2);
  ASSERT_TRUE(rgba_to_nv12(rgba, kWidth, kHeight, expected).has_value());
  EXPECT_EQ(handle_frame_request(output_.sink(), "POST", "vcam://localhost/frame", ByteBuffer{rgba}).status, 204);
  // A body of 16 bytes is far short of the 3,686,400 that the picture needs. It is posted after
  // the good frame and before the read, so the comparison below also shows that a refused body
  // does not replace the frame already published.
  EXPECT_EQ(
      handle_frame_request(output_.sink(), "POST", "vcam://localhost/frame", ByteBuffer{std::vector<std::uint8_t>(16)})
          .status,
      400);

  const auto frame_file = WindowsUserEnvironment::base() / L"кадр.nv12";
  // The quotes keep paths with spaces in one piece. CreateProcessW may write into the command line
  // it is given, so this is a modifiable string passed through data().
  std::wstring command = L"\"" + module_directory() + L"vcam_frame_reader.exe\" \"" + frame_file.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);  // a guard against a hang only
  // 99 is none of the codes explained below, so if the exit code cannot be fetched the test fails
  // instead of passing on a zero.
  DWORD exit_code = 99;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(exit_code, 0u) << "1: only black samples, 2: the reader failed";
  const auto read = test::read_file(frame_file);
  // The sizes must match before std::equal runs: it takes its length from `expected` and would
  // read past the end of a shorter file.
  ASSERT_EQ(read.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const std::uint8_t*>(read.data())));

  // Stopping goes back to "installed" and leaves the camera in place; only the uninstall that
  // follows asks the camera API to remove it, once.
  EXPECT_EQ(call(dispatcher_, "stop_virtual_camera_stream")->dump(), R"({"state":"installed","detail":null})");
  EXPECT_EQ(call(dispatcher_, "uninstall_virtual_camera")->dump(), R"({"state":"notInstalled","detail":null})");
  EXPECT_EQ(api_->removals, 1);
}

}  // namespace
}  // namespace mirelvanta
