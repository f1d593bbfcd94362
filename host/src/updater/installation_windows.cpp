/*
 * Finds the folder the setup recorded in the registry, tells whether a given program file is the
 * one in that folder, and starts a newer setup elevated. The caller joins the first two steps: it
 * passes a program path and the recorded folder to installed_by_setup. The launch stands apart and
 * keeps one file handle open from before the hash until ShellExecuteExW has returned. No state is
 * kept between calls.
 */
#include "updater/installation_windows.hpp"

#include <shellapi.h>

#include <vector>

#include "common/windows_text.hpp"

namespace mirelvanta::updater {

namespace fs = std::filesystem;

namespace {

// Callers pass GetLastError() as the argument, so the code is taken before another Windows call
// can overwrite it.
std::string failure(std::string_view label, DWORD code) {
  return std::string(label) + ": " + windows::system_message(code);
}

// Closes the handle on every return path. Both empty values are skipped, because CreateFileW
// reports failure as INVALID_HANDLE_VALUE while other calls use null. Keep one owner per handle: a
// copy would close it twice.
struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
  }
};

// Size and SHA-256 of what `file` holds, read from its start.
std::expected<std::pair<std::uint64_t, Sha256Digest>, std::string> hash_open_file(HANDLE file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return std::unexpected(failure("read the setup", GetLastError()));
  Sha256 hash;
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t size = 0;
  while (true) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return std::unexpected(failure("read the setup", GetLastError()));
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), got));
    size += got;
  }
  return std::pair{size, hash.finish()};
}

}  // namespace

std::optional<fs::path> setup_install_location() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, std::wstring(kWindowsUninstallKey).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD bytes = 0;
  std::optional<fs::path> location;
  // The first query fetches only the type and the length in bytes, which size the buffer for the
  // second.
  if (RegQueryValueExW(key, L"InstallLocation", nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ &&
      bytes >= sizeof(wchar_t)) {
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    // The value may change between the two queries, so result and type are checked again.
    if (RegQueryValueExW(key, L"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      // The stored length may count a terminating null; cutting at the first one keeps it out of
      // the path.
      text.resize(wcsnlen(text.c_str(), text.size()));
      if (!text.empty()) location = fs::path(text);
    }
  }
  RegCloseKey(key);
  return location;
}

bool installed_by_setup(const fs::path& executable, const fs::path& location) {
  if (location.empty() || !location.is_absolute()) return false;
  const std::wstring& have = executable.native();
  const std::wstring want = (location / kWindowsExecutableName).native();
  return CompareStringOrdinal(have.c_str(), static_cast<int>(have.size()), want.c_str(), static_cast<int>(want.size()),
                              TRUE) == CSTR_EQUAL;
}

fs::path current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
    // 1040) until the path fits with room to spare.
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::expected<SetupRun, std::string> run_verified_setup(const fs::path& setup, std::uint64_t size, const Sha256Digest& sha256,
                                                        bool keep_process) {
  // Others may read it (the setup itself does), nobody may write, rename or delete it meanwhile.
  Handle file;
  file.value = CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.value == INVALID_HANDLE_VALUE) return std::unexpected(failure("open the downloaded setup", GetLastError()));
  auto held = hash_open_file(file.value);
  if (!held) return std::unexpected(held.error());
  if (held->first != size || held->second != sha256) {
    return std::unexpected(std::string("the downloaded setup changed after it was verified; it is not run"));
  }

  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  // NOASYNC makes the call finish the launch before it returns, and NO_UI turns error boxes into a
  // failure handled below.
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  run.lpVerb = L"runas";
  run.lpFile = setup.c_str();
  std::wstring arguments(kSetupUpdateArguments);
  run.lpParameters = arguments.c_str();
  run.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&run)) {
    DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) return std::unexpected(std::string("the update was not allowed to run as administrator"));
    return std::unexpected(failure("start the setup", code));
  }
  SetupRun started;
  // Without keep_process the handle is closed here; that does not end the setup.
  if (keep_process) {
    started.process = run.hProcess;
  } else if (run.hProcess != nullptr) {
    CloseHandle(run.hProcess);
  }
  return started;
}

}  // namespace mirelvanta::updater
