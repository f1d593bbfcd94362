#include "app/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/app_config.hpp"
#include "logging/host_logger.hpp"
#include "logging/log.hpp"
#include "paths/app_dirs.hpp"
#include "shell/window_state.hpp"

namespace mirelvanta::app {

namespace {

// Debug builds may show the UI from the Vite development server instead of the embedded files.
[[maybe_unused]] constexpr std::string_view kDevServerVariable = "MIRELVANTA_DEV_SERVER";
// Test builds only: a script the end-to-end tests add to the page.
[[maybe_unused]] constexpr std::string_view kTestScriptVariable = "MIRELVANTA_TEST_SCRIPT";
// Test builds only: "1" shows the page the system's cameras instead of WebKit's mock camera.
[[maybe_unused]] constexpr std::string_view kTestRealCamerasVariable = "MIRELVANTA_TEST_REAL_CAMERAS";

// An empty variable counts as unset. The name is copied because getenv needs a terminated string,
// which a string_view does not promise.
[[maybe_unused]] std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<AppContext, std::string> build_context() {
  AppContext context;
  auto& config = context.shell;
  config.app_id = std::string(kIdentifier);
  config.deep_link_scheme = std::string(kDeepLinkScheme);
  config.window = main_window_config();
  // Only the address is kept, so the assets must outlive this configuration and its copies.
  config.assets = &shell::embedded_ui_assets();
  config.content_security_policy = content_security_policy();
  if (shell::find_asset(*config.assets, "/index.html") == nullptr) {
    return std::unexpected("the embedded UI has no index.html");
  }
  auto data_dir = paths::app_data_dir();
  if (!data_dir) return std::unexpected("application data directory: " + data_dir.error());
  config.data_dir = *data_dir;
  config.window_state_file = *data_dir / shell::kWindowStateFileName;
#ifndef NDEBUG
  // An unset variable compares unequal to "1", and so does "true": only the exact text turns this
  // on.
  if (environment(kDevServerVariable) == "1") config.dev_server_url = std::string(shell::kDevServerUrl);
#endif
#ifdef MIRELVANTA_TEST_HOOKS
  if (auto path = environment(kTestScriptVariable)) {
    std::ifstream file(*path, std::ios::binary);
    if (!file) return std::unexpected("cannot read the test script " + *path);
    std::ostringstream text;
    text << file.rdbuf();
    config.test_script = text.str();
  }
  config.test_real_cameras = environment(kTestRealCamerasVariable) == "1";
#endif
  return context;
}

std::optional<AppContext> build_startup_context() {
  std::optional<AppContext> context;
  std::string context_error;
  auto built = run_with_stack(kContextStackBytes, [&] {
    auto made = build_context();
    if (made) {
      context = std::move(*made);
    } else {
      context_error = made.error();
    }
  });
  if (!built) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", built.error().c_str());
    return std::nullopt;
  }
  if (!context) {
    std::fprintf(stderr, "error: the generated application context failed during creation: %s\n",
                 context_error.c_str());
  }
  return context;
}

shell::RunResult run_shell(shell::Shell& desktop, const std::vector<std::string>& args) {
  log::set_web_view_listener([view = &desktop](const log::Record& record) {
    view->console_record(record.level, record.line);
  });
  auto result = desktop.run(args);
  log::set_web_view_listener({});
  return result;
}

std::expected<void, std::string> run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(std::strerror(error));
  if (int error = pthread_attr_setstacksize(&attributes, stack_bytes); error != 0) {
    pthread_attr_destroy(&attributes);
    return std::unexpected(std::strerror(error));
  }
  pthread_t thread;
  // The new thread owns this copy once pthread_create succeeds and deletes it after the call; if
  // creation fails, it is deleted below.
  auto* job = new std::function<void()>(work);
  int error = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* task = static_cast<std::function<void()>*>(data);
        (*task)();
        delete task;
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete job;
    return std::unexpected(std::strerror(error));
  }
  // Waiting here lets the work refer to the caller's local variables.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace mirelvanta::app
