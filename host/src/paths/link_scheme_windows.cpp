/*
 * Registers, looks up and removes a link scheme in the current user's part of the registry.
 * Registering first compares the stored command with the one it would write, and touches the
 * registry only when they differ or the scheme's marker value is missing. Failures come back as
 * text that names the key and carries the system's message.
 */
#include "paths/link_scheme_windows.hpp"

#include <windows.h>

#include "common/windows_text.hpp"

namespace mirelvanta::paths {

namespace {

// The path is relative to HKEY_CURRENT_USER: "demo" gives Software\Classes\demo.
std::wstring scheme_key(std::string_view scheme) { return L"Software\\Classes\\" + windows::widen(scheme); }

std::string failure(std::string_view what, LSTATUS status) {
  return std::string{what} + ": " + windows::system_message(static_cast<unsigned long>(status));
}

// Creates the key, parents included, or opens the existing one, then writes one string. A null
// `name` writes the key's default value.
std::expected<void, std::string> set_string(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY opened = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (status != ERROR_SUCCESS)
    return std::unexpected(failure("create HKEY_CURRENT_USER\\" + windows::narrow(key), status));
  // The size is in bytes and includes the terminating NUL: "ab" takes (2 + 1) * 2 = 6.
  status = RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // Closed before the status is checked, so the failure path does not leak the handle.
  RegCloseKey(opened);
  if (status != ERROR_SUCCESS)
    return std::unexpected(failure("write HKEY_CURRENT_USER\\" + windows::narrow(key), status));
  return {};
}

}  // namespace

// The quotes keep a path with spaces in one piece, and the shell puts the link in place of %1:
// C:\My App\a.exe gives "C:\My App\a.exe" "%1".
std::wstring link_scheme_command(const std::filesystem::path& program) {
  return L"\"" + program.wstring() + L"\" \"%1\"";
}

std::expected<std::wstring, std::string> registered_link_command(std::string_view scheme) {
  const std::wstring key = scheme_key(scheme) + L"\\shell\\open\\command";
  DWORD size = 0;
  // Without a buffer this call only reports the size in bytes, which may be more than the text
  // needs.
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (status != ERROR_SUCCESS)
    return std::unexpected(failure("read HKEY_CURRENT_USER\\" + windows::narrow(key), status));
  std::wstring value(size / sizeof(wchar_t), L'\0');
  status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size);
  if (status != ERROR_SUCCESS)
    return std::unexpected(failure("read HKEY_CURRENT_USER\\" + windows::narrow(key), status));
  // `size` now holds the bytes really read, NUL included: 6 bytes make 3 characters, and dropping
  // the NUL leaves "ab". A NUL left at the end would make the comparison in `register_link_scheme`
  // fail each time.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// Answers true when it wrote the entries and false when they were already in place. A failed step
// ends it with the earlier values left written.
std::expected<bool, std::string> register_link_scheme(std::string_view scheme, std::string_view description,
                                                      const std::filesystem::path& program) {
  const std::wstring command = link_scheme_command(program);
  // The URL Protocol value is what makes a class a link scheme; without it the command is never used.
  if (auto current = registered_link_command(scheme); current && *current == command) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, scheme_key(scheme).c_str(), L"URL Protocol", RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) == ERROR_SUCCESS) {
      // Only the command and the presence of URL Protocol count here; a new description alone does
      // not cause a rewrite.
      return false;
    }
  }
  const std::wstring key = scheme_key(scheme);
  if (auto done = set_string(key, nullptr, L"URL:" + windows::widen(description)); !done)
    return std::unexpected(done.error());
  if (auto done = set_string(key, L"URL Protocol", L""); !done) return std::unexpected(done.error());
  if (auto done = set_string(key + L"\\DefaultIcon", nullptr, L"\"" + program.wstring() + L"\",0"); !done) {
    return std::unexpected(done.error());
  }
  // The command last: until it is written, the scheme opens nothing new.
  if (auto done = set_string(key + L"\\shell\\open\\command", nullptr, command); !done)
    return std::unexpected(done.error());
  return true;
}

std::expected<void, std::string> unregister_link_scheme(std::string_view scheme) {
  const std::wstring key = scheme_key(scheme);
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  // A scheme that was not registered counts as removed, so the call can be repeated.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(failure("delete HKEY_CURRENT_USER\\" + windows::narrow(key), status));
  }
  return {};
}

}  // namespace mirelvanta::paths
