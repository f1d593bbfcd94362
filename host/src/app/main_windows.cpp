// mirelvanta-app.exe: the Windows program's start-up around the Win32 + WebView2 shell, in the same
// order as on Linux (context, shell, setup, event loop, exit). A second launch hands its arguments
// to the running instance and ends.
//
// The managed state and command table (app::Application) are not assembled here yet: they need the
// sign-in client and the notification service for Windows. Until then page calls other than the
// shell's own answer "unknown command".

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/context.hpp"
#include "common/windows_text.hpp"
#include "logging/host_logger.hpp"
#include "logging/log.hpp"
#include "shell/win32/win32_shell.hpp"

namespace {

// The command line as UTF-8, whatever the ANSI code page (a link may carry any character).
std::vector<std::string> command_line() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(mirelvanta::windows::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// Starts the program afresh with this launch's command line; false if that fails.
bool restart() {
  wchar_t program[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return false;
  std::wstring line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

int main() {
  using namespace mirelvanta;
  const auto args = command_line();
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("%s %s\n", std::string(app::kProductName).c_str(), std::string(app::kVersion).c_str());
    return 0;
  }

  auto context = app::build_startup_context();
  if (!context) return app::kStartupFailure;

  shell::ShellHandlers handlers;
  handlers.setup = [] {
    app::start_log_file();
    log::info(app::kLogTarget, "Application starting up");
    log::debug(app::kLogTarget, "App handle initialized for package: " + std::string(app::kProductName));
  };
  handlers.exit = [] {
    log::set_web_view_listener({});
    log::info(app::kLogTarget, "Application exiting");
  };

  auto made_shell = shell::win32::make_win32_shell(std::move(context->shell), std::move(handlers));
  if (!made_shell) {
    std::fprintf(stderr, "error while building the application: %s\n", made_shell.error().message.c_str());
    return app::kStartupFailure;
  }
  std::unique_ptr<shell::Shell> desktop = std::move(*made_shell);
  auto result = app::run_shell(*desktop, args);
  log::stop_file_output();
  if (result.outcome == shell::RunOutcome::RestartRequested) {
    desktop.reset();
    if (restart()) return 0;
    std::fprintf(stderr, "restart mirelvanta-app: %s\n", windows::system_message(GetLastError()).c_str());
    return 1;
  }
  return result.exit_status;
}
