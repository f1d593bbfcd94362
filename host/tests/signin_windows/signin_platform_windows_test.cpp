// The sign-in's Windows pieces under Wine, each against the real system facility: the session in the
// Credential Manager (pieces, replacement, removal, never in a file of the profile), and the browser
// opened through the handler of web links registered in the prefix, or as a program.

#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/windows_text.hpp"
#include "signin/browser.hpp"
#include "signin/credential_store.hpp"
#include "windows_test_support.hpp"

namespace mirelvanta::signin {
namespace {

namespace fs = std::filesystem;

fs::path here() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

bool credential_exists(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return false;
  CredFree(credential);
  return true;
}

TEST(WindowsCredentialStore, KeepsReplacesAndRemovesTheSession) {
  const std::string origin = "https://localhost:48787";
  auto store = make_system_credential_store(origin);
  ASSERT_TRUE(store->erase("session"));
  auto missing = store->get("session");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, std::nullopt);

  // Larger than one credential holds (2560 bytes), with text outside ASCII.
  std::string large = R"({"token":"tok-)" + std::string(6000, 'x') + R"(","user":{"name":"Пётр"}})";
  ASSERT_TRUE(store->put("session", large));
  auto back = store->get("session");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, large);
  const std::wstring base = windows::widen("com.mirelvanta.desktop.Session:" + origin + ":session");
  EXPECT_TRUE(credential_exists(base + L"#2"));

  // A shorter secret leaves none of the longer one's pieces behind.
  ASSERT_TRUE(store->put("session", "tok-short"));
  EXPECT_EQ(**store->get("session"), "tok-short");
  EXPECT_FALSE(credential_exists(base + L"#1"));
  EXPECT_FALSE(credential_exists(base + L"#2"));

  // Another origin and another key are other entries.
  auto other = make_system_credential_store("https://other.example.test");
  EXPECT_EQ(*other->get("session"), std::nullopt);
  ASSERT_TRUE(store->put("signed-out", "mark"));
  EXPECT_EQ(**store->get("session"), "tok-short");

  ASSERT_TRUE(store->erase("session"));
  ASSERT_TRUE(store->erase("signed-out"));
  EXPECT_EQ(*store->get("session"), std::nullopt);
  EXPECT_FALSE(credential_exists(base));
  EXPECT_FALSE(credential_exists(base + L"#0"));
  EXPECT_TRUE(store->erase("session"));  // removing what is not there succeeds
}

TEST(WindowsCredentialStore, TheSecretIsInNoFileOfTheUsersData) {
  const std::string secret = "tok-never-in-a-file-7Qm2x9";
  auto store = make_system_credential_store("https://localhost:48787");
  ASSERT_TRUE(store->put("session", R"({"token":")" + secret + R"("})"));
  // The application data folders, where the program keeps its files (in Wine's profile the other
  // folders lead into the Linux home, and the temporary folder is the Linux one).
  for (const wchar_t* variable : {L"LOCALAPPDATA", L"APPDATA"}) {
    wchar_t folder[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(variable, folder, MAX_PATH), 0U);
    auto found = windows_test::file_holding(folder, secret);
    EXPECT_FALSE(found) << found->string();
  }
  // The search finds what a file there holds.
  wchar_t local[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0U);
  const fs::path probe = fs::path(local) / "Mirelvanta-probe" / "probe.json";
  fs::create_directories(probe.parent_path());
  std::ofstream(probe) << "{\"probe\":\"" << secret << "-probe\"}";
  EXPECT_EQ(windows_test::file_holding(local, secret + "-probe"), probe);
  fs::remove_all(probe.parent_path());
  ASSERT_TRUE(store->erase("session"));
}

class StandInBrowser : public testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() / ("stand-in-" + std::to_string(GetCurrentProcessId()) + ".txt");
    fs::remove(out_);
    SetEnvironmentVariableW(L"MIRELVANTA_STAND_IN_OUT", out_.wstring().c_str());
  }
  void TearDown() override {
    fs::remove(out_);
    handler_.restore();
  }
  // The address the stand-in was given, once it has written it.
  std::optional<std::string> received() {
    for (int i = 0; i < 200; ++i) {
      if (auto text = windows_test::read_text(out_); text && !text->empty()) return text;
      Sleep(50);
    }
    return std::nullopt;
  }
  fs::path out_;
  windows_test::HttpsHandler handler_;
  const fs::path program_ = here() / "stand_in_browser.exe";
};

TEST_F(StandInBrowser, ProgramGetsTheAddressAsOneArgument) {
  const std::string url = R"(https://localhost:48787/desktop?state=a"b c\&x=\\"y)";
  auto opened = make_program_browser_opener(program_.string())->open(url);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(received(), url);
  EXPECT_FALSE(make_program_browser_opener((here() / "no-such-browser.exe").string())->open(url));
}

TEST_F(StandInBrowser, SystemHandlerOfWebLinksOpensTheAddress) {
  ASSERT_TRUE(handler_.set(L"\"" + program_.wstring() + L"\" \"%1\""));
  const std::string url = "https://localhost:48787/desktop?client_id=com.mirelvanta.desktop&state=s1";
  auto opened = make_system_browser_opener()->open(url);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(received(), url);
  // Never anything but a web link: the shell would run a program named so.
  EXPECT_FALSE(make_system_browser_opener()->open("C:\\windows\\system32\\calc.exe"));
  EXPECT_FALSE(make_system_browser_opener()->open("file:///C:/windows/system32/calc.exe"));
}

}  // namespace
}  // namespace mirelvanta::signin
