// The user's registration of the deep-link scheme under Wine: the values written to the prefix's
// HKEY_CURRENT_USER\Software\Classes, and a link opened through the shell (ShellExecuteEx, what
// Windows and Wine's `start` do with a link) starting the registered program with the link.
// Handing the link on to a running instance is the single-instance hand-over's own test.

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/windows_text.hpp"
#include "paths/link_scheme_windows.hpp"

namespace mirelvanta::paths {
namespace {

namespace fs = std::filesystem;

// Its own scheme, so that the test never disturbs a registration of the real one.
constexpr std::string_view kScheme = "com.mirelvanta.desktop-test";

fs::path module_directory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path{std::wstring{path, length}}.parent_path();
}

std::wstring value(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

class LinkSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(unregister_link_scheme(kScheme).has_value()); }
  void TearDown() override { ASSERT_TRUE(unregister_link_scheme(kScheme).has_value()); }

  const std::wstring key_ = L"Software\\Classes\\" + windows::widen(kScheme);
  const fs::path receiver_ = module_directory() / L"link_receiver.exe";
};

TEST_F(LinkSchemeTest, TheRegistrationNamesTheProgramWithTheLinkAsItsOneArgument) {
  EXPECT_FALSE(registered_link_command(kScheme).has_value());
  ASSERT_EQ(register_link_scheme(kScheme, "Mirelvanta", receiver_), true);
  EXPECT_EQ(value(key_, nullptr), L"URL:Mirelvanta");
  EXPECT_EQ(value(key_, L"URL Protocol"), L"");
  EXPECT_EQ(value(key_ + L"\\DefaultIcon", nullptr), L"\"" + receiver_.wstring() + L"\",0");
  EXPECT_EQ(value(key_ + L"\\shell\\open\\command", nullptr), L"\"" + receiver_.wstring() + L"\" \"%1\"");
  EXPECT_EQ(registered_link_command(kScheme).value(), link_scheme_command(receiver_));
}

TEST_F(LinkSchemeTest, AnUpToDateRegistrationIsLeftAloneAndOneForAnotherProgramIsReplaced) {
  ASSERT_EQ(register_link_scheme(kScheme, "Mirelvanta", receiver_), true);
  EXPECT_EQ(register_link_scheme(kScheme, "Mirelvanta", receiver_), false);
  const fs::path elsewhere = L"C:\\Program Files\\Другая программа\\mirelvanta-app.exe";
  ASSERT_EQ(register_link_scheme(kScheme, "Mirelvanta", elsewhere), true);
  EXPECT_EQ(registered_link_command(kScheme).value(), link_scheme_command(elsewhere));
  // A class without "URL Protocol" is no link scheme, whatever its command: written again.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), L"URL Protocol"), ERROR_SUCCESS);
  EXPECT_EQ(register_link_scheme(kScheme, "Mirelvanta", elsewhere), true);
  EXPECT_EQ(value(key_, L"URL Protocol"), L"");
  ASSERT_TRUE(unregister_link_scheme(kScheme).has_value());
  EXPECT_FALSE(registered_link_command(kScheme).has_value());
}

TEST_F(LinkSchemeTest, ALinkOpenedThroughTheShellStartsTheRegisteredProgramWithTheLink) {
  ASSERT_EQ(register_link_scheme(kScheme, "Mirelvanta", receiver_), true);
  // Wine 8 leaves the user's classes out of HKEY_CLASSES_ROOT, which is what the shell reads (Windows
  // merges them in): the user's registration is copied to the machine's classes for the shell to find.
  const std::wstring machine_key = L"Software\\Classes\\" + windows::widen(kScheme);
  HKEY machine = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, machine_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &machine,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCopyTreeW(HKEY_CURRENT_USER, key_.c_str(), machine), ERROR_SUCCESS);
  RegCloseKey(machine);
  struct MachineCopy {
    std::wstring key;
    ~MachineCopy() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()); }
  } machine_copy{machine_key};
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const fs::path received = fs::path{temp} / (L"mirelvanta-link-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
  fs::remove(received);
  SetEnvironmentVariableW(L"MIRELVANTA_TEST_LINK_FILE", received.c_str());

  const std::string link = std::string{kScheme} + "://auth/callback?code=abc123&state=xyz";
  const std::wstring wide_link = windows::widen(link);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = wide_link.c_str();
  info.nShow = SW_HIDE;
  ASSERT_TRUE(ShellExecuteExW(&info)) << windows::system_message(GetLastError());
  ASSERT_NE(info.hProcess, nullptr);
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);  // a guard against a hang only
  DWORD exit_code = 99;
  GetExitCodeProcess(info.hProcess, &exit_code);
  CloseHandle(info.hProcess);
  EXPECT_EQ(exit_code, 0u);

  std::ifstream in(received, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, link + "\n");
  in.close();
  fs::remove(received);
}

}  // namespace
}  // namespace mirelvanta::paths
