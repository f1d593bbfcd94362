// The Windows installer under Wine, in a prefix of its own: silent installs and uninstalls as a user or
// the Apps list runs them, with every file, key and permission read back through the Windows API, and the
// host's own registration check (the camera controller over the real registry) run against the result.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <wincred.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signin/transport.hpp"
#include "updater/installation_windows.hpp"
#include "updater/updater_windows.hpp"
#include "updater/release_crypto.hpp"
#include "virtual_camera/windows/windows_camera_device.hpp"
#include "virtual_camera/windows/windows_camera_platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirelvanta::windows_camera::kRegisteredButNotRunning;

// These paths name no root: key_exists and machine_string open them below HKEY_LOCAL_MACHINE. The
// class id is written out in both kClassKey and kServerKey, so a change to one needs the same
// change to the other.
constexpr wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}";
constexpr wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{8C5A4E2B-1F3D-4B7A-9E6C-2D1A0F3B5C7E}\\InprocServer32";
constexpr wchar_t kSchemeKey[] = L"Software\\Classes\\com.mirelvanta.desktop";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Mirelvanta";
constexpr wchar_t kEnvironmentKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// Compared both with the setup's exit code and with the error of a failed process start, since the
// refusal may show up as either.
constexpr DWORD kElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED
// Set by the build. It decides whether the program's executable, its loader DLL, the Start menu
// entry and the link scheme are expected, and tests that need the program skip themselves without
// it.
constexpr bool kHasProgram = MIRELVANTA_INSTALLER_HAS_PROGRAM;

// A file of the build, as Wine sees the Linux file system (drive Z:).
std::wstring build_file(const char* unix_path) {
  // Each '/' becomes a backslash and every other byte is widened on its own, so the path has to be
  // ASCII: /work/setup.exe becomes Z:\work\setup.exe.
  std::wstring path = L"Z:";
  for (const char* c = unix_path; *c != '\0'; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
  return path;
}

// Answers an empty string when the variable is unset, empty or too long. For a value that does not
// fit, Windows returns the size it needs, which is 1024 or more here, and that must not be taken
// for a length; 1023 characters is the longest value that passes.
std::wstring environment(const wchar_t* name) {
  wchar_t value[1024];
  DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

// The folders by the host's rules: ProgramW6432, then ProgramFiles; ProgramData.
fs::path program_files() {
  // ProgramW6432 names the 64-bit folder even in a 32-bit process, where ProgramFiles would name
  // the x86 one.
  std::wstring base = environment(L"ProgramW6432");
  return base.empty() ? fs::path(environment(L"ProgramFiles")) : fs::path(base);
}
fs::path install_dir() { return program_files() / L"Mirelvanta"; }
// The DLL has a folder of its own beside install_dir(), not inside it, so checks on what is left
// behind have to look at both.
fs::path camera_dll() { return program_files() / L"Mirelvanta Camera" / L"mirelvanta_vcam.dll"; }
fs::path ring_dir() { return fs::path(environment(L"ProgramData")) / L"Mirelvanta"; }
// The entry is in the Start menu shared by all users. The path stays empty when Windows cannot
// name the folder.
fs::path start_menu_entry() {
  PWSTR folder = nullptr;
  fs::path entry;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &folder))) entry = fs::path(folder) / L"Mirelvanta.lnk";
  CoTaskMemFree(folder);
  return entry;
}
// Answers an empty path on failure. The buffer is released on both paths, as the shell API asks,
// and CoTaskMemFree accepts null.
fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  fs::path path;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &folder))) path = folder;
  CoTaskMemFree(folder);
  return path;
}

// Asks for the 64-bit view, so the answer does not depend on the bitness of the test. A key that
// exists but cannot be opened for reading also counts as absent.
bool key_exists(const wchar_t* key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// A machine-wide REG_SZ value (64-bit view), or nothing when absent or of another type.
std::optional<std::wstring> machine_string(const wchar_t* key, const wchar_t* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::wstring> value;
  // The first query gets only the type and the size in bytes; the second fetches the text into a
  // buffer of that size. A REG_EXPAND_SZ value fails the type test and is answered like a missing
  // one.
  if (RegQueryValueExW(handle, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) == ERROR_SUCCESS) {
      // The stored size normally counts the terminating null. "Both" takes 10 bytes, so the buffer
      // holds 5 characters and is cut back to 4; otherwise the comparison with a plain string
      // would fail.
      text.resize(wcsnlen(text.c_str(), text.size()));
      value = text;
    }
  }
  RegCloseKey(handle);
  return value;
}

// A file that cannot be opened reads as an empty string, not as an error. That lets log_has answer
// false before the log exists, and it is why existence is checked separately elsewhere.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string narrow(const std::wstring& text) { return fs::path(text).string(); }

// Runs a command line and waits for it and every process it starts (the uninstaller runs a copy of
// itself from the temporary folder and ends at once). Answers the first process's exit code.
// With `token`, the process runs as that token says (CreateProcessAsUserW).
DWORD run(std::wstring command_line, HANDLE token = nullptr, DWORD* start_error = nullptr) {
  // The job counts the started process together with its descendants, which is what the second
  // wait below relies on.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The process starts suspended so that it can join the job before it runs any code; a child
  // started earlier would stay outside the count. The command line is taken by value because
  // CreateProcessW may write into the buffer it is given.
  BOOL started = job != nullptr &&
                 (token != nullptr ? CreateProcessAsUserW(token, nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                                          CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)
                                   : CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                                    nullptr, nullptr, &startup, &process));
  // A caller that passes start_error expects that the start may fail: it gets the Windows error
  // and no test failure is recorded. Without it, a failed start counts as a test failure. The
  // result is 0xFFFFFFFF both times.
  if (!started && start_error != nullptr) {
    *start_error = GetLastError();
    if (job != nullptr) CloseHandle(job);
    return ~DWORD{0};
  }
  if (!started) {
    ADD_FAILURE() << "cannot start " << narrow(command_line) << ": error " << GetLastError();
    if (job != nullptr) CloseHandle(job);
    return ~DWORD{0};
  }
  // This must come before ResumeThread, for the reason the process was created suspended.
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  // A guard against a hang only: an install takes seconds.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 300'000), WAIT_OBJECT_0) << narrow(command_line);
  // Preset to a value that is not 0, so that a failed query cannot pass for success.
  DWORD code = ~DWORD{0};
  GetExitCodeProcess(process.hProcess, &code);
  // The first process may be gone while its children still work, so the job is polled every 100 ms
  // until it has no active process. The loop also ends when the query fails, or after 300 s of
  // sleeping, and neither records a failure here.
  for (auto waited = 0ms; waited < 300s; waited += 100ms) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
        info.ActiveProcesses == 0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(job);
  return code;
}

// The options replace the default instead of adding to it, so a caller with options of its own
// must repeat /S for a silent run.
DWORD install(const char* setup, const std::wstring& options = L"/S") {
  return run(L"\"" + build_file(setup) + L"\" " + options);
}

// The uninstaller as the Apps list runs it silently.
DWORD uninstall(const std::wstring& options = L"") {
  // The command is read from the registry, not built here, so each uninstall also tests the
  // command that the setup registered.
  auto quiet = machine_string(kUninstallKey, L"QuietUninstallString");
  if (!quiet) {
    ADD_FAILURE() << "no QuietUninstallString in the uninstall entry";
    return ~DWORD{0};
  }
  return run(*quiet + (options.empty() ? L"" : L" " + options));
}

// The SID of the account this test runs as: the session's user, whom the installer gives the ring.
std::wstring own_sid() {
  // Answers an empty string if any step fails, which then differs from the SID that the setup
  // stored.
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // TOKEN_USER holds a pointer to a SID that lies in the same buffer. A SID takes at most 68
  // bytes, so 256 hold both, and the buffer has to live until the SID is converted.
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  std::wstring sid;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

// The folder's DACL as SDDL, as Windows reports it.
std::wstring dacl_text(const fs::path& folder) {
  // The DACL pointer refers to memory inside the descriptor, so only the descriptor is freed. The
  // bracketed answers for failures are not SDDL and so cannot equal the expected text.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  LPWSTR text = nullptr;
  std::wstring result = L"(unconvertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

// The host's check, exactly as the program runs it before it creates the camera.
struct HostCheck {
  // Two answers that are judged separately: the registry check on its own, and the status the
  // camera device reports.
  bool registration_valid = false;
  mirelvanta::VirtualCameraStatus status;
};
// Builds a new platform and device on each call, so no object from before an install or uninstall
// is reused after it. The log callback drops its messages.
HostCheck host_check() {
  auto platform = std::make_shared<mirelvanta::windows_camera::WindowsCameraPlatform>(
      mirelvanta::windows_camera::system_virtual_camera_api(), [](mirelvanta::log::Level, std::string_view) {});
  HostCheck check;
  check.registration_valid = mirelvanta::windows_camera::Registration(*platform).machine_wide_valid();
  mirelvanta::windows_camera::WindowsCameraDevice device(platform);
  check.status = device.status();
  return check;
}

// The program's log file, and whether it holds `text`.
fs::path program_log() { return known_folder(FOLDERID_LocalAppData) / L"com.mirelvanta.desktop" / L"logs" / L"mirelvanta.log"; }
// Searches the whole file for the text at any place. SetUp deletes the logs folder, so a match
// comes from the current test and not from an earlier one.
bool log_has(const std::string& text) { return bytes_of(program_log()).find(text) != std::string::npos; }
// Waits for a program started elsewhere (by the setup) to write `text`; a guard against a hang only.
bool wait_for_log(const std::string& text) {
  // Answers false after 120 s of sleeping and records no failure itself; the caller's assertion
  // does that and prints the log.
  for (auto waited = 0ms; waited < 120s; waited += 200ms) {
    if (log_has(text)) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}
// Only the start of the message, matched as a substring, so the rest of its wording may change.
constexpr char kMissingRuntime[] = "[ERROR] Mirelvanta needs the Microsoft Edge WebView2 Runtime";

// What the user keeps: preferences and recovery files (roaming), logs (local).
std::vector<fs::path> user_data_files() {
  // Both folders are the ones remove_user_data deletes, so a file added below them is cleaned up
  // too. The log listed last is the same file as program_log().
  fs::path roaming = known_folder(FOLDERID_RoamingAppData) / L"com.mirelvanta.desktop";
  fs::path local = known_folder(FOLDERID_LocalAppData) / L"com.mirelvanta.desktop";
  return {roaming / L"preferences.json", roaming / L"recovery" / L"crash-1.json", local / L"logs" / L"mirelvanta.log"};
}
// The saved sign-in, as the program's credential store keeps it.
constexpr wchar_t kCredential[] = L"com.mirelvanta.desktop.Session:https://127.0.0.1:8787:session";
// Writing, reading and deleting must use the same target name and the same credential type, since
// Windows identifies a credential by the two together.
void save_credential() {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<LPWSTR>(kCredential);
  char secret[] = "token";
  // The blob is the 5 bytes of "token" without the terminating null.
  credential.CredentialBlobSize = sizeof secret - 1;
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret);
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // A fatal assertion leaves only this helper, not the test that called it; the test goes on with
  // a failure recorded.
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}
bool credential_saved() {
  PCREDENTIALW credential = nullptr;
  // Any failure to read counts as not saved, not only a missing credential.
  if (!CredReadW(kCredential, CRED_TYPE_GENERIC, 0, &credential)) return false;
  CredFree(credential);
  return true;
}

// The link scheme as the program registers it for its user, naming `program`.
constexpr wchar_t kUserSchemeCommandKey[] = L"Software\\Classes\\com.mirelvanta.desktop\\shell\\open\\command";
void register_user_scheme(const fs::path& program) {
  std::wstring command = L"\"" + program.wstring() + L"\" \"%1\"";
  // Creates the missing keys on the way to the command. The size is in bytes and includes the
  // terminating null, hence the + 1 before multiplying.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kUserSchemeCommandKey, nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}
// Looks only for the key and does not compare the command in it.
bool user_scheme_registered() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSchemeCommandKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The files all get the same short text, because the tests ask only whether they survive. This
// also replaces the program's log if one exists, so look for earlier log lines before calling it.
void make_user_data() {
  save_credential();
  for (const auto& file : user_data_files()) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{\"theme\": \"dark\"}\n";
  }
}
// Results are ignored because usually some or all of this is absent, as in SetUp on a fresh
// prefix. The user's link scheme in the registry is not touched here.
void remove_user_data() {
  CredDeleteW(kCredential, CRED_TYPE_GENERIC, 0);
  std::error_code ignored;
  fs::remove_all(known_folder(FOLDERID_RoamingAppData) / L"com.mirelvanta.desktop", ignored);
  fs::remove_all(known_folder(FOLDERID_LocalAppData) / L"com.mirelvanta.desktop", ignored);
}

// One list serves both directions: after an install every entry must be a regular file, after an
// uninstall none may exist. A newly shipped file therefore needs adding only here.
std::vector<fs::path> installed_files() {
  std::vector<fs::path> files = {install_dir() / L"uninstall.exe", camera_dll()};
  std::string licences = MIRELVANTA_INSTALLER_LICENCES;
  // Splits the list at '|' and keeps only the file names: "a/MIT.txt|b/BSD.txt" gives
  // licences\MIT.txt and licences\BSD.txt. The last entry has no separator, so its end is the size
  // of the string, and start then passes the size and ends the loop.
  for (std::size_t start = 0; start < licences.size();) {
    std::size_t end = licences.find('|', start);
    if (end == std::string::npos) end = licences.size();
    files.push_back(install_dir() / L"licences" / fs::path(licences.substr(start, end - start)).filename());
    start = end + 1;
  }
  if (kHasProgram) {
    files.push_back(install_dir() / L"mirelvanta-app.exe");
    files.push_back(install_dir() / L"WebView2Loader.dll");
    files.push_back(start_menu_entry());
  }
  return files;
}

// Every file, key and value of an installation of `version`.
void expect_installed(const std::string& version) {
  // The existence check has to stand beside the byte comparison below, because a missing file
  // reads as an empty string.
  for (const auto& file : installed_files()) EXPECT_TRUE(fs::is_regular_file(file)) << file.string();
  EXPECT_EQ(bytes_of(camera_dll()), bytes_of(build_file(MIRELVANTA_VCAM_DLL))) << "the installed DLL is the built one";

  EXPECT_EQ(machine_string(kServerKey, L""), camera_dll().wstring()) << "REG_SZ default value = the DLL's path";
  EXPECT_EQ(machine_string(kServerKey, L"ThreadingModel"), L"Both");
  // The machine-wide variable holds the path of the ring file, while the setup is only expected to
  // have made the folder.
  EXPECT_EQ(machine_string(kEnvironmentKey, L"MIRELVANTA_VCAM_RING"), (ring_dir() / L"vcam-ring.bin").wstring());
  EXPECT_TRUE(fs::is_directory(ring_dir()));

  struct Value {
    const wchar_t* name;
    std::wstring expected;
  };
  const std::wstring exe = (install_dir() / L"mirelvanta-app.exe").wstring();
  // The path is registered in quotes because it may contain spaces, as "Program Files" does. The
  // quiet form adds /S and is the command uninstall() runs.
  const std::wstring uninstaller = L"\"" + (install_dir() / L"uninstall.exe").wstring() + L"\"";
  // A missing value, or one that is not REG_SZ, comes back as nothing and fails the comparison
  // just as a wrong text does. CameraUserSid must be the account running the test, since these
  // installs name no other user.
  for (const Value& value : std::vector<Value>{
           {L"DisplayName", L"Mirelvanta"},
           {L"DisplayVersion", fs::path(version).wstring()},
           {L"Publisher", L"Mirelvanta"},
           {L"InstallLocation", install_dir().wstring()},
           {L"UninstallString", uninstaller},
           {L"QuietUninstallString", uninstaller + L" /S"},
           {L"CameraUserSid", own_sid()},
       }) {
    EXPECT_EQ(machine_string(kUninstallKey, value.name), value.expected) << narrow(value.name);
  }
  if (kHasProgram) {
    EXPECT_EQ(machine_string(kUninstallKey, L"DisplayIcon"), L"\"" + exe + L"\",0");
    EXPECT_EQ(machine_string(kSchemeKey, L"URL Protocol"), L"");
    EXPECT_EQ(machine_string((std::wstring(kSchemeKey) + L"\\shell\\open\\command").c_str(), L""),
              L"\"" + exe + L"\" \"%1\"");
  } else {
    EXPECT_FALSE(key_exists(kSchemeKey)) << "no link scheme without the program";
  }

  // A registered camera that is not running still reports NotInstalled, so the state alone says
  // little. The detail text tells this case from a removed camera, for which expect_removed wants
  // no detail at all.
  HostCheck check = host_check();
  EXPECT_TRUE(check.registration_valid) << "the host's registration check";
  EXPECT_EQ(check.status.state, mirelvanta::VirtualCameraState::NotInstalled);
  EXPECT_EQ(check.status.detail, std::string(kRegisteredButNotRunning));
}

// Judges only what the setup installed. Whether the user's data and link scheme remain depends on
// the options, so each test checks that itself.
void expect_removed() {
  for (const auto& file : installed_files()) EXPECT_FALSE(fs::exists(file)) << file.string();
  // The folders must be gone too, not only the known files: anything left behind in one of them
  // would keep it in place and fail here.
  for (const auto& folder : {install_dir(), camera_dll().parent_path(), ring_dir()}) {
    EXPECT_FALSE(fs::exists(folder)) << folder.string();
  }
  for (const wchar_t* key : {kClassKey, kSchemeKey, kUninstallKey}) EXPECT_FALSE(key_exists(key)) << narrow(key);
  // Only the value has to disappear; the key belongs to Windows and holds the other machine-wide
  // variables.
  EXPECT_EQ(machine_string(kEnvironmentKey, L"MIRELVANTA_VCAM_RING"), std::nullopt);
  HostCheck check = host_check();
  EXPECT_FALSE(check.registration_valid);
  EXPECT_EQ(check.status.detail, std::nullopt);
}

// The tests share one machine state: the same folders, keys and credential. Each must start and
// end without an installation, and two of them cannot run at the same time in one prefix.
class Installer : public ::testing::Test {
 protected:
  // The variable is set on the test process itself because run() passes no environment block, so
  // the programs it starts inherit this one.
  void SetUp() override {
    // The program's message boxes (builds with tests) close themselves: nobody can press them here.
    SetEnvironmentVariableW(L"MIRELVANTA_TEST_MESSAGE_BOX_SECONDS", L"1");
    // Comes before any data is removed, and its fatal failure keeps the test body from running
    // against an installation it did not make.
    ASSERT_FALSE(fs::exists(install_dir())) << "the prefix must start without an installation";
    remove_user_data();
  }
  void TearDown() override {
    // This runs after a failed test as well, so a test that stops halfway does not leave an
    // installation that would fail the next SetUp. The uninstall key shows whether there is
    // anything to remove.
    if (key_exists(kUninstallKey)) uninstall();
    remove_user_data();
  }
};

// The data is made after the install and before the uninstall, so its survival can be put down to
// the uninstaller alone. The link scheme is the exception: it names the program being removed and
// has to go.
TEST_F(Installer, SilentInstallPutsEverythingInPlaceAndUninstallRemovesItButKeepsTheUsersData) {
  EXPECT_FALSE(host_check().registration_valid) << "nothing registered before the install";
  ASSERT_EQ(install(MIRELVANTA_SETUP_CURRENT), 0u);
  expect_installed(MIRELVANTA_VERSION);

  make_user_data();
  register_user_scheme(install_dir() / L"mirelvanta-app.exe");
  ASSERT_EQ(uninstall(), 0u);
  expect_removed();
  for (const auto& file : user_data_files()) EXPECT_TRUE(fs::is_regular_file(file)) << "kept: " << file.string();
  EXPECT_TRUE(credential_saved()) << "the saved sign-in is kept";
  EXPECT_FALSE(user_scheme_registered()) << "the user's link scheme named the removed program";
}

TEST_F(Installer, UninstallLeavesTheUsersLinkSchemeOfAnotherProgram) {
  ASSERT_EQ(install(MIRELVANTA_SETUP_CURRENT), 0u);
  // The file name is the same as the installed program's and only the folder differs, so a match
  // on the name alone must not be enough to remove the key.
  register_user_scheme(L"C:\\Other\\mirelvanta-app.exe");
  ASSERT_EQ(uninstall(), 0u);
  EXPECT_TRUE(user_scheme_registered());
  // The fixture does not clean this key up, and it would stay in place for later tests.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\com.mirelvanta.desktop");
}

// Wine's ntdll exports this function and the one in Windows does not.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The permissions the setup gives the ring folder, as its script states them.
std::wstring setup_ring_acl(const std::wstring& sid) {
  // The text is taken from the setup script, so a change of the permissions there reaches these
  // tests without a second copy to maintain.
  std::string script = bytes_of(build_file(MIRELVANTA_SETUP_SCRIPT));
  // Finds !define NAME " with single spaces and takes everything up to the next quote, so the
  // value cannot contain one. With !define X "abc" the answer is abc; an absent name gives an
  // empty string.
  auto define = [&](const std::string& name) {
    std::string head = "!define " + name + " \"";
    std::size_t at = script.find(head);
    if (at == std::string::npos) return std::wstring();
    at += head.size();
    return fs::path(script.substr(at, script.find('"', at) - at)).wstring();
  };
  // The script keeps the SDDL in two halves because the user's SID, known only at install time,
  // goes between them.
  return define("RING_ACL_HEAD") + sid + define("RING_ACL_TAIL");
}

// What the setup's permissions grant, read by Windows from their SDDL: inheritance removed; write
// access for SYSTEM, Administrators and the ring's user only; LOCAL SERVICE may read; nobody may change
// the permissions but SYSTEM and Administrators.
TEST(RingPermissions, OnlyTheRingsUserAndAdministratorsWriteAndTheFrameServerReads) {
  // The SID need not belong to an account, since converting the text looks up no name. This test
  // therefore needs no installation and also runs under Wine.
  const std::wstring user = L"S-1-5-21-1-2-3-1001";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(setup_ring_acl(user).c_str(), SDDL_REVISION_1, &descriptor,
                                                                   nullptr))
      << narrow(setup_ring_acl(user));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from ProgramData";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // A null DACL would give everybody full access, so having a descriptor is not enough: there must
  // be an actual list in it.
  ASSERT_TRUE(present && dacl != nullptr);
  // Collects the rights per SID, so that several entries for one account are judged by their sum.
  std::map<std::wstring, ACCESS_MASK> grants;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Adding the masks up is right only for entries that allow; a deny entry would have to be
    // subtracted.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both flags are needed: one passes the entry on to files created in the folder, the other to
    // subfolders.
    EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << "the ring file inherits it";
    LPWSTR sid = nullptr;
    // The SID is stored inside the entry and SidStart is its first part, so the address of that
    // field serves as the SID.
    ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &sid));
    grants[sid] |= allowed->Mask;
    LocalFree(sid);
  }
  // The list and its entries lie inside the descriptor, so it can be freed only after the loop;
  // grants holds copies.
  LocalFree(descriptor);
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA;
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr ACCESS_MASK kChangePermissions = WRITE_DAC | WRITE_OWNER;
  struct Expected {
    const wchar_t* who;
    std::wstring sid;
    bool write;
    bool change_permissions;
  };
  // The columns after the SID say whether the account may write and whether it may change
  // permissions. The ring's user has true, false: write access to the ring, but no way to open it
  // to others.
  for (const Expected& e : std::vector<Expected>{{L"SYSTEM", L"S-1-5-18", true, true},
                                                 {L"Administrators", L"S-1-5-32-544", true, true},
                                                 {L"the ring's user", user, true, false},
                                                 {L"LOCAL SERVICE", L"S-1-5-19", false, false}}) {
    // Checked first because indexing the map would insert an empty entry for a missing account.
    ASSERT_TRUE(grants.contains(e.sid)) << narrow(e.who);
    ACCESS_MASK mask = grants[e.sid];
    EXPECT_EQ(mask & kRead, kRead) << narrow(e.who) << " reads";
    EXPECT_EQ((mask & kWrite) == kWrite, e.write) << narrow(e.who);
    EXPECT_EQ((mask & kChangePermissions) == kChangePermissions, e.change_permissions) << narrow(e.who);
    // Accounts that were checked are taken out, so whatever remains at the end is an account that
    // should have no access.
    grants.erase(e.sid);
  }
  EXPECT_TRUE(grants.empty()) << "nobody else has any access";
}

TEST_F(Installer, RingFolderIsWritableByTheSessionsUserAndReadableByTheFrameServerOnly) {
  // The setup fails (exit code 6) when the permissions cannot be built or set, so this install also
  // shows that Windows took them.
  ASSERT_EQ(install(MIRELVANTA_SETUP_CURRENT), 0u);
  // The skip comes after the install, so the setup's exit code is still checked under Wine.
  if (under_wine()) {
    GTEST_SKIP() << "Wine 8 keeps no folder DACL (it answers one made from the Unix mode bits); read back on Windows only";
  }
  // Protected (nothing inherited): SYSTEM and Administrators full, the user modify, LOCAL SERVICE read.
  EXPECT_EQ(dacl_text(ring_dir()), setup_ring_acl(own_sid()));
}

TEST_F(Installer, ProgramStartsFromTheInstalledFolderAndReportsTheMissingWebView2Runtime) {
  if (!kHasProgram) GTEST_SKIP() << "this build has no Windows program (no WebView2 SDK)";
  ASSERT_EQ(install(MIRELVANTA_SETUP_CURRENT), 0u);
  // Wine has no WebView2 Runtime: the program says so and exits with 3.
  EXPECT_EQ(run(L"\"" + (install_dir() / L"mirelvanta-app.exe").wstring() + L"\""), 3u);
  EXPECT_TRUE(log_has("[INFO] Application starting up")) << bytes_of(program_log());
  EXPECT_TRUE(log_has(kMissingRuntime)) << bytes_of(program_log());
}

// The counterpart of the plain uninstall: the same data is made, and one extra option on the
// registered command decides that it goes.
TEST_F(Installer, UninstallRemovesTheUsersDataWhenAsked) {
  ASSERT_EQ(install(MIRELVANTA_SETUP_CURRENT), 0u);
  make_user_data();
  ASSERT_EQ(uninstall(L"/REMOVEUSERDATA"), 0u);
  expect_removed();
  for (const auto& file : user_data_files()) EXPECT_FALSE(fs::exists(file)) << file.string();
  EXPECT_FALSE(credential_saved()) << "the saved sign-in is removed";
}

TEST_F(Installer, NewerVersionRunsTheInstalledUninstallerFirstAndKeepsTheUsersData) {
  ASSERT_EQ(install(MIRELVANTA_SETUP_1_0_0), 0u);
  expect_installed("1.0.0");
  make_user_data();
  // The ring file the host made; the old uninstaller removes it with its folder.
  std::ofstream(ring_dir() / L"vcam-ring.bin") << "frames\n";

  // A setup that merely wrote over the old files could also pass expect_installed. The ring file
  // made above tells the difference, because only removing the old folder takes it away.
  ASSERT_EQ(install(MIRELVANTA_SETUP_2_0_0), 0u);
  expect_installed("2.0.0");
  EXPECT_FALSE(fs::exists(ring_dir() / L"vcam-ring.bin")) << "the 1.0.0 uninstaller ran first";
  for (const auto& file : user_data_files()) EXPECT_TRUE(fs::is_regular_file(file)) << "kept: " << file.string();
  EXPECT_TRUE(credential_saved());
  ASSERT_EQ(uninstall(), 0u);
  expect_removed();
}

TEST_F(Installer, NewerVersionWaitsForTheRunningProgramToEnd) {
  if (!kHasProgram) GTEST_SKIP() << "this build has no Windows program (no WebView2 SDK)";
  ASSERT_EQ(install(MIRELVANTA_SETUP_1_0_0), 0u);
  // A running program's file cannot be written; a handle that denies writing stands in for it (the
  // program itself ends at once here, without the WebView2 Runtime).
  HANDLE running = CreateFileW((install_dir() / L"mirelvanta-app.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // This stops the test before the thread exists; returning later with a thread that was not
  // joined would end the whole process.
  ASSERT_NE(running, INVALID_HANDLE_VALUE);
  // Written by the helper thread and read by the test's own thread, hence atomic.
  std::atomic<bool> ended{false};
  std::thread program([&] {
    std::this_thread::sleep_for(2s);
    // Set before the handle is closed. In the other order the setup could get the file and finish
    // before the flag changed, and the test would fail without cause.
    ended = true;
    CloseHandle(running);
  });
  DWORD code = install(MIRELVANTA_SETUP_2_0_0);
  // Read before join(), because after it the flag is true whatever the setup did.
  const bool ended_before_the_setup = ended;
  program.join();
  EXPECT_TRUE(ended_before_the_setup) << "the setup finished while the program still ran";
  EXPECT_EQ(code, 0u);
  expect_installed("2.0.0");
}

TEST_F(Installer, UnknownRingUserIsRefusedBeforeAnythingIsInstalled) {
  // The silent switch is repeated because these options replace install()'s default. The checks
  // that follow cover both folders and both keys, so a setup that looked the user up halfway
  // through would be caught.
  EXPECT_EQ(install(MIRELVANTA_SETUP_CURRENT, L"/S /USER=NOWHERE\\nobody"), 5u);
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(camera_dll()));
  EXPECT_FALSE(key_exists(kClassKey));
  EXPECT_FALSE(key_exists(kUninstallKey));
}

// Every installed file's bytes and every value the setup wrote: what an update must leave unchanged
// when it refuses.
std::map<std::wstring, std::string> installation_snapshot() {
  // Maps each path to the file's bytes, and each "key|value name" to its text. Comparing two
  // snapshots thus shows added, missing and changed entries alike; file times are not part of it.
  std::map<std::wstring, std::string> snapshot;
  for (const auto& folder : {install_dir(), camera_dll().parent_path(), ring_dir()}) {
    // With an error code, a folder that does not exist gives no entries instead of an exception.
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
      snapshot[entry.path().wstring()] = entry.is_regular_file() ? bytes_of(entry.path()) : std::string("(folder)");
    }
  }
  struct Place {
    const wchar_t* key;
    const wchar_t* value;
  };
  for (const Place& place : std::vector<Place>{{kServerKey, L""}, {kServerKey, L"ThreadingModel"},
                                               {kEnvironmentKey, L"MIRELVANTA_VCAM_RING"},
                                               {kUninstallKey, L"DisplayVersion"}, {kUninstallKey, L"InstallLocation"},
                                               {kUninstallKey, L"UninstallString"}, {kUninstallKey, L"CameraUserSid"}}) {
    // An absent value is recorded as "(none)", so that one which appears or disappears also
    // changes the snapshot.
    snapshot[std::wstring(place.key) + L"|" + place.value] = narrow(machine_string(place.key, place.value).value_or(L"(none)"));
  }
  return snapshot;
}

// A downloaded setup, as the updater keeps it: a copy outside the build, with its size and SHA-256.
struct Download {
  fs::path file;
  std::uint64_t size = 0;
  mirelvanta::updater::Sha256Digest sha256{};
};
// Works on a copy in the temporary folder, so a test may damage the file without touching the
// build's setup. The caller deletes the folder.
Download download_of(const char* setup) {
  Download download;
  fs::path folder = fs::temp_directory_path() / L"mirelvanta-update-test";
  fs::create_directories(folder);
  download.file = folder / fs::path(build_file(setup)).filename();
  // Overwrites a copy left behind by a test that ended early.
  fs::copy_file(build_file(setup), download.file, fs::copy_options::overwrite_existing);
  std::string bytes = bytes_of(download.file);
  download.size = bytes.size();
  // Size and digest come from the bytes of the copy, as they are before a test changes them.
  download.sha256 = mirelvanta::updater::sha256(bytes);
  return download;
}

// The 2.0.0 setup an update started: it ends well, 2.0.0 is installed, the user's data stays, and the
// setup started the new program (through the shell, so outside any job of this test).
void expect_setup_replaced_the_installation(HANDLE setup) {
  // Takes over the handle and closes it after reading the exit code, so callers must not use it
  // again.
  ASSERT_NE(setup, nullptr);
  ASSERT_EQ(WaitForSingleObject(setup, 300'000), WAIT_OBJECT_0);  // a guard against a hang only
  DWORD code = ~DWORD{0};
  GetExitCodeProcess(setup, &code);
  CloseHandle(setup);
  EXPECT_EQ(code, 0u);
  expect_installed("2.0.0");
  for (const auto& file : user_data_files()) EXPECT_TRUE(fs::is_regular_file(file)) << "kept: " << file.string();
  // The new program runs outside the test's reach, so its log is the only sign of it. Waiting for
  // the exit line as well keeps the test from going on to uninstall while the program is still at
  // work.
  if (kHasProgram) {
    EXPECT_TRUE(wait_for_log("[INFO] Application starting up")) << bytes_of(program_log());
    EXPECT_TRUE(wait_for_log("[INFO] Application exiting")) << bytes_of(program_log());
  }
}

TEST_F(Installer, UpdateStepFindsTheInstallationAndRunsTheVerifiedSetupOfTheNewVersion) {
  using namespace mirelvanta::updater;
  // Asked before and after the install, so that the location found later must come from this
  // setup.
  EXPECT_EQ(setup_install_location(), std::nullopt) << "nothing installed yet";
  ASSERT_EQ(install(MIRELVANTA_SETUP_1_0_0), 0u);
  auto location = setup_install_location();
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->wstring(), install_dir().wstring());
  struct Case {
    fs::path executable;
    bool installed;
  };
  // The program counts as installed only directly in the install folder and under its own file
  // name, with upper and lower case treated alike. A subfolder such as bin, another executable in
  // the same folder, and a build folder do not count.
  for (const Case& c : std::vector<Case>{
           {install_dir() / L"mirelvanta-app.exe", true},
           {fs::path(environment(L"ProgramW6432")) / L"MIRELVANTA" / L"Mirelvanta-App.EXE", true},
           {install_dir() / L"bin" / L"mirelvanta-app.exe", false},
           {install_dir() / L"mirelvanta-ring.exe", false},
           {fs::path(L"Z:\\work\\build\\mirelvanta-app.exe"), false},
       }) {
    EXPECT_EQ(installed_by_setup(c.executable, *location), c.installed) << c.executable.string();
  }
  // An empty location matches nothing, not even the real path of the program.
  EXPECT_FALSE(installed_by_setup(install_dir() / L"mirelvanta-app.exe", fs::path()));

  make_user_data();
  Download download = download_of(MIRELVANTA_SETUP_2_0_0);
  // The size and digest recorded at download time are what the file is held to. The process handle
  // in the result is needed below, where the test waits for the setup to end.
  auto run = run_verified_setup(download.file, download.size, download.sha256, true);
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_setup_replaced_the_installation(run->process);
  fs::remove_all(download.file.parent_path());
}

TEST_F(Installer, UpdateStepRefusesASetupThatIsNotTheVerifiedOneAndChangesNothing) {
  using namespace mirelvanta::updater;
  ASSERT_EQ(install(MIRELVANTA_SETUP_1_0_0), 0u);
  // Taken once, right after the install; every refusal below must leave the installation equal to
  // it.
  const auto before = installation_snapshot();
  Download download = download_of(MIRELVANTA_SETUP_2_0_0);
  std::string bytes = bytes_of(download.file);
  struct Case {
    const char* what;
    std::string content;
    std::uint64_t size;
  };
  std::string flipped = bytes;
  // Flips a single bit in the middle. The length stays the same, so only the digest can notice it.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  // In the last case the digest matches and only the size is wrong by one, so each of the two
  // checks has to refuse on its own.
  for (const Case& c : std::vector<Case>{
           {"one byte changed after the download was verified", flipped, download.size},
           {"cut short", bytes.substr(0, bytes.size() - 1), download.size},
           {"longer", bytes + "x", download.size},
           {"the verified bytes, another size", bytes, download.size + 1},
       }) {
    // The temporary stream is closed at the end of this statement. Were it still open, the attempt
    // below would fail on opening the file and not on its content.
    std::ofstream(download.file, std::ios::binary | std::ios::trunc) << c.content;
    auto run = run_verified_setup(download.file, c.size, download.sha256, true);
    ASSERT_FALSE(run.has_value()) << c.what;
    EXPECT_EQ(run.error(), "the downloaded setup changed after it was verified; it is not run") << c.what;
    EXPECT_EQ(installation_snapshot(), before) << c.what << ": the 1.0.0 installation changed";
  }
  // Someone still writing it: it cannot be locked, so it is not run.
  std::ofstream(download.file, std::ios::binary | std::ios::trunc) << bytes;
  // This handle lets others read and write, so the refusal has to come from the updater's own way
  // of opening the file, which admits no writer beside it.
  HANDLE writer = CreateFileW(download.file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  auto written = run_verified_setup(download.file, download.size, download.sha256);
  // Closed before the assertions, so that a failing one cannot leave the file open.
  CloseHandle(writer);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().starts_with("open the downloaded setup: ")) << written.error();
  EXPECT_EQ(installation_snapshot(), before);

  fs::remove(download.file);
  auto missing = run_verified_setup(download.file, download.size, download.sha256);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("open the downloaded setup: ")) << missing.error();
  EXPECT_EQ(installation_snapshot(), before);
  fs::remove_all(download.file.parent_path());
}

// --- The whole update over TLS: the program's updater against the local service (with_signed_releases.sh) ---

std::string test_env(const char* name) {
  // An unset variable gives an empty string; building a std::string from the null pointer would be
  // undefined.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The service's development CA in the local machine's Root store, as an administrator would put it.
bool trust_service_ca() {
  std::string pem = bytes_of(fs::path(test_env("MIRELVANTA_TEST_CA")));
  DWORD size = 0;
  // The first call only measures the decoded certificate and the second one below fills the
  // buffer. The format expects the BEGIN and END lines of a PEM file, so other input ends here
  // with false.
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return false;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) return false;
  // Replacing an existing certificate makes this repeatable: SetUp adds the same one before each
  // test, and the second time must not fail.
  bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                                nullptr) != FALSE;
  CertCloseStore(store, 0);
  return added;
}

// Adds a trusted service and an installed 1.0.0 to the base fixture, so each test starts with
// something to update. TearDown is inherited and uninstalls whichever version is there by then.
class UpdateOverTls : public Installer {
 protected:
  void SetUp() override {
    // Skips before the base SetUp, so without the service nothing on the machine is touched.
    if (test_env("MIRELVANTA_TEST_SERVICE_PORT").empty()) GTEST_SKIP() << "run through with_signed_releases.sh";
    Installer::SetUp();
    ASSERT_TRUE(trust_service_ca());
    ASSERT_EQ(install(MIRELVANTA_SETUP_1_0_0), 0u);
  }
  fs::path downloads() const { return fs::temp_directory_path() / L"mirelvanta-updates"; }
  // The version and the program path are what the updater is told about itself, not what is
  // installed. Tests can thus play a newer version or a copy in another folder without setting one
  // up.
  mirelvanta::updater::WindowsUpdater updater(const std::string& manifest, const std::string& running = "1.0.0",
                                              const fs::path& program = install_dir() / L"mirelvanta-app.exe") {
    mirelvanta::updater::WindowsUpdaterOptions options;
    // The manifest argument picks a variant served by the same service: "tampered/latest.json"
    // makes the address end in /updates/tampered/latest.json.
    options.endpoint = "https://localhost:" + test_env("MIRELVANTA_TEST_SERVICE_PORT") + "/updates/" + manifest;
    options.public_key_base64 = test_env("MIRELVANTA_TEST_UPDATE_KEY");
    options.current_version = running;
    options.executable = program;  // the installed program updates itself
    options.download_dir = downloads();
    // Keeps the setup's process handle in the result, so that the test can wait for the setup to
    // end.
    options.keep_setup_process = true;
    return mirelvanta::updater::WindowsUpdater(std::move(options), transport_);
  }
  // A member of the fixture, so it outlives each updater a test creates.
  mirelvanta::signin::HttpTransport transport_;
};

TEST_F(UpdateOverTls, NewerSetupIsDownloadedVerifiedAndRunAndTheInstalledVersionChanges) {
  auto update = updater("latest.json");
  auto offered = update.check();
  // The answer has two layers: the outer one says whether the check itself worked, the inner one
  // whether a newer version exists.
  ASSERT_TRUE(offered.has_value()) << offered.error();
  EXPECT_EQ(*offered, std::optional<std::string>("2.0.0"));
  make_user_data();
  auto run = update.install();
  ASSERT_TRUE(run.has_value()) << run.error();
  expect_setup_replaced_the_installation(run->process);
  // The version that now runs is offered nothing, and installs nothing.
  auto current = updater("latest.json", "2.0.0");
  auto nothing = current.check();
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_EQ(*nothing, std::nullopt);
  auto refused = current.install();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no newer version to install: the update endpoint offers 2.0.0, this is 2.0.0");
}

TEST_F(UpdateOverTls, TamperedSetupOrManifestIsRefusedAndTheInstallationStaysByteForByte) {
  const auto before = installation_snapshot();
  struct Case {
    const char* manifest;
    std::string error;
  };
  // The texts are searched for within the error. In the first case the setup's bytes do not match
  // the manifest's digest; in the second the error only has to mention the manifest.
  for (const Case& c : std::vector<Case>{{"tampered/latest.json", "the update's SHA-256 does not match the manifest"},
                                         {"forged/latest.json", "manifest"}}) {
    auto update = updater(c.manifest);
    // Called without check() before it, so install() has to find the fault by itself.
    auto run = update.install();
    ASSERT_FALSE(run.has_value()) << c.manifest;
    EXPECT_NE(run.error().find(c.error), std::string::npos) << c.manifest << ": " << run.error();
    EXPECT_EQ(installation_snapshot(), before) << c.manifest;
    std::error_code error;
    // For a folder that does not exist, is_empty answers false and sets the error, and the second
    // half then accepts it. The test passes with an empty folder or with none.
    EXPECT_TRUE(fs::is_empty(downloads(), error) || !fs::exists(downloads())) << "no download is kept";
  }
  auto check = updater("forged/latest.json").check();
  EXPECT_FALSE(check.has_value()) << "a forged manifest fails the check too";
  // A copy that runs from elsewhere (a build folder) is not the installation and updates nothing.
  auto elsewhere = updater("latest.json", "1.0.0", L"Z:\\build\\mirelvanta-app.exe").install();
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().starts_with("this copy of the program is not installed")) << elsewhere.error();
  EXPECT_EQ(installation_snapshot(), before);
}

// This process's token with the Administrators group for deny only: a standard user's view.
HANDLE standard_user_token() {
  // Asks for full access because the restricted token's handle gets the same rights as this one,
  // and starting a process with it needs more than reading.
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) return nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  // Two parts after the NT authority, 32 and 544, make S-1-5-32-544, the built-in Administrators
  // group.
  AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators);
  SID_AND_ATTRIBUTES disabled{administrators, 0};
  HANDLE restricted = nullptr;
  // The one SID listed is turned into a deny-only entry: it no longer grants anything, but still
  // counts where access is denied. The caller closes the returned handle; null means failure.
  if (!CreateRestrictedToken(own, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted)) restricted = nullptr;
  FreeSid(administrators);
  CloseHandle(own);
  return restricted;
}

TEST_F(Installer, StandardUserIsRefused) {
  HANDLE token = standard_user_token();
  ASSERT_NE(token, nullptr) << GetLastError();
  DWORD start_error = 0;
  // Passing start_error keeps a refused start from being recorded as a failure. If Windows
  // refuses, code is 0xFFFFFFFF and start_error is 740; if the setup starts and gives up, code is
  // 740 and start_error stays 0.
  DWORD code = run(L"\"" + build_file(MIRELVANTA_SETUP_CURRENT) + L"\" /S", token, &start_error);
  CloseHandle(token);
  // Windows itself may refuse to start it (the manifest asks for elevation); else the setup ends.
  EXPECT_TRUE(code == kElevationRequired || start_error == kElevationRequired)
      << "exit code " << code << ", start error " << start_error;
  EXPECT_FALSE(fs::exists(install_dir()));
}

}  // namespace
