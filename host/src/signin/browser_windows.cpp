// Opening the browser on Windows: the system's handler for web links (ShellExecuteW, as a click on a
// link does), or a given program with the URL as its one argument.

#include <windows.h>

#include <shellapi.h>

#include "common/windows_text.hpp"
#include "signin/browser.hpp"

namespace mirelvanta::signin {

namespace {

// One argument quoted for CommandLineToArgvW, so that nothing in it can add another.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

class ProgramBrowserOpener final : public BrowserOpener {
 public:
  explicit ProgramBrowserOpener(std::string program) : program_(std::move(program)) {}

  std::expected<void, std::string> open(const std::string& url) override {
    const std::wstring program = windows::widen(program_);
    std::wstring command = quoted(program) + L" " + quoted(windows::widen(url));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
      return std::unexpected("cannot run " + program_ + ": " + windows::system_message(GetLastError()));
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (status != 0) return std::unexpected(program_ + " failed");
    return {};
  }

 private:
  std::string program_;
};

class SystemBrowserOpener final : public BrowserOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override {
    // Only web links: the shell would run a program named by any other kind of address.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected("not a web link");
    const std::wstring target = windows::widen(url);
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values of 32 or less are errors (SE_ERR_*, or a system error code).
    if (result <= 32) return std::unexpected("no handler for web links (" + std::to_string(result) + ")");
    return {};
  }
};

}  // namespace

std::unique_ptr<BrowserOpener> make_system_browser_opener() { return std::make_unique<SystemBrowserOpener>(); }

std::unique_ptr<BrowserOpener> make_program_browser_opener(std::string program) {
  return std::make_unique<ProgramBrowserOpener>(std::move(program));
}

}  // namespace mirelvanta::signin
