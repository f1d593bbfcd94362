// mirelvanta-app: builds its context and the desktop shell, sets up the managed state, runs the event
// loop and shuts down in order. A second launch hands its arguments to the running instance and ends.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/application.hpp"
#include "app/context.hpp"
#include "logging/host_logger.hpp"
#include "logging/log.hpp"
#include "paths/app_dirs.hpp"
#include "shell/shell.hpp"
#include "tasks/task_runtime.hpp"
#include "updater/installation.hpp"
#include "updater/updater.hpp"

namespace {

// Starts the program afresh in this process; returns only if that fails. A per-user install starts
// its `current` version, which an update may have just switched; otherwise the same program file.
void restart(const mirelvanta::updater::Installation& installation, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  argv.reserve(copy.size() + 1);
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto program = mirelvanta::updater::restart_executable(installation);
  if (!program.empty()) ::execv(program.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  std::perror("restart mirelvanta-app");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirelvanta;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("%s %s\n", std::string(app::kProductName).c_str(), std::string(updater::running_version()).c_str());
    return 0;
  }
  // Where this process started from, before an update can switch the installation under it.
  const auto installation = updater::current_installation();

  auto context = app::build_startup_context();
  if (!context) return app::kStartupFailure;

  tasks::TaskRuntime runtime;
  app::Application application(runtime, app::platform_device_factory(), [] { return paths::app_data_dir(); });
  app::SignInDeepLinks deep_links(application);

  auto handlers = app::shell_handlers(application, deep_links);

  auto made_shell = shell::make_gtk_shell(std::move(context->shell), std::move(handlers));
  if (!made_shell) {
    std::fprintf(stderr, "error while building the application: %s\n", made_shell.error().message.c_str());
    return app::kStartupFailure;
  }
  std::unique_ptr<shell::Shell> desktop = std::move(*made_shell);
  application.set_events(desktop.get());

  auto result = app::run_shell(*desktop, args);
  runtime.shutdown();
  log::stop_file_output();
  if (result.outcome == shell::RunOutcome::RestartRequested) {
    desktop.reset();
    restart(installation, args);
    return 1;
  }
  return result.exit_status;
}
