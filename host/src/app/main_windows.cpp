// mirelvanta-app.exe: the Windows program's start-up around the Win32 + WebView2 shell, in the same
// order as on Linux (context, managed state, shell, setup, event loop, exit) with the same
// app::Application; only the shell and the platform's pieces differ. A second launch hands its
// arguments to the running instance and ends.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/application.hpp"
#include "app/context.hpp"
#include "common/windows_text.hpp"
#include "logging/host_logger.hpp"
#include "logging/log.hpp"
#include "paths/app_dirs.hpp"
#include "paths/link_scheme_windows.hpp"
#include "shell/win32/win32_shell.hpp"
#include "tasks/task_runtime.hpp"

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

// The user's registration of the link scheme names this program, so that a sign-in link reaches it
// (an installation elsewhere, or none, would otherwise get it). A failure only costs the links.
void register_link_scheme() {
  wchar_t program[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    mirelvanta::log::warn(mirelvanta::app::kLogTarget, "Cannot register the link scheme: the program's path is unknown");
    return;
  }
  auto registered = mirelvanta::paths::register_link_scheme(mirelvanta::app::kDeepLinkScheme,
                                                            mirelvanta::app::kProductName, program);
  if (!registered) mirelvanta::log::warn(mirelvanta::app::kLogTarget, "Cannot register the link scheme: " + registered.error());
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

  tasks::TaskRuntime runtime;
  app::Application application(runtime, app::platform_pieces(), [] { return paths::app_data_dir(); });
  app::SignInDeepLinks deep_links(application);

  auto handlers = app::shell_handlers(application, deep_links, register_link_scheme);

  auto made_shell = shell::win32::make_win32_shell(std::move(context->shell), std::move(handlers));
  if (!made_shell) {
    std::fprintf(stderr, "error while building the application: %s\n", made_shell.error().message.c_str());
    return app::kStartupFailure;
  }
  std::unique_ptr<shell::Shell> desktop = std::move(*made_shell);
  application.set_events(desktop.get());
  application.set_quit([shell = desktop.get()] { shell->quit(); });

  auto result = app::run_shell(*desktop, args);
  runtime.shutdown();
  log::stop_file_output();
  if (result.outcome == shell::RunOutcome::RestartRequested) {
    desktop.reset();
    if (restart()) return 0;
    std::fprintf(stderr, "restart mirelvanta-app: %s\n", windows::system_message(GetLastError()).c_str());
    return 1;
  }
  return result.exit_status;
}
