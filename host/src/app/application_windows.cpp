// The Windows program's pieces: the Media Foundation virtual camera and the update through the
// installed setup (checked and downloaded over WinHTTP, then run; it starts the new version).

#include <windows.h>

#include <atomic>
#include <mutex>

#include "app/app_config.hpp"
#include "app/application.hpp"
#include "common/windows_text.hpp"
#include "dispatch/dispatcher.hpp"
#include "logging/log.hpp"
#include "paths/app_dirs.hpp"
#include "settings/build_settings.hpp"
#include "signin/transport.hpp"
#include "updater/updater_windows.hpp"
#include "virtual_camera/windows/windows_device_factory.hpp"

namespace mirelvanta::app {

DeviceFactory platform_device_factory() {
  // The controller reads the ring that resolve_ring_path() names, as the media source does.
  return [](const std::filesystem::path&) { return windows_camera::make_windows_camera_device(); };
}

namespace {

// The updater with the transport it downloads over; one install at a time.
struct WindowsUpdates {
  explicit WindowsUpdates(updater::WindowsUpdaterOptions options)
      : transport(std::string(settings::service_ca_file())), updater(std::move(options), transport) {}
  signin::HttpTransport transport;
  std::mutex mutex;
  updater::WindowsUpdater updater;
  std::atomic<bool> setup_started{false};
};

}  // namespace

UpdateCommands platform_updates(EventEmitter*) {
  updater::WindowsUpdaterOptions options;
  options.endpoint = std::string(settings::update_endpoint());
  options.public_key_base64 = std::string(settings::update_public_key());
  options.current_version = std::string(kVersion);
  if (auto data = paths::app_data_dir()) options.download_dir = *data / "updates";
  const std::string download_dir = windows::narrow(options.download_dir.wstring());
  log::info(kLogTarget, "Version " + options.current_version + " running from " +
                            log::quoted(windows::narrow(options.executable.wstring())));
  auto updates = std::make_shared<WindowsUpdates>(std::move(options));

  UpdateCommands commands;
  commands.commands.push_back(
      {"shell:update_check", {}, dispatch::Execution::Task, [updates](const dispatch::Arguments&) -> CommandResult {
         std::lock_guard lock(updates->mutex);
         auto version = updates->updater.check();
         if (!version) return dispatch::text_error(version.error());
         if (!*version) return CommandResult{nullptr};
         return CommandResult{nlohmann::ordered_json{{"version", **version}, {"notes", nullptr}, {"date", nullptr}}};
       }});
  // The setup is handed the install (elevated, silent) and starts the new version once this program
  // has ended: nothing is installed yet when this answers, and the program ends after answering.
  commands.commands.push_back(
      {"shell:update_install", {}, dispatch::Execution::Task, [updates, download_dir](const dispatch::Arguments&) -> CommandResult {
         std::lock_guard lock(updates->mutex);
         auto version = updates->updater.check();
         if (!version) return dispatch::text_error(version.error());
         if (!*version) return dispatch::text_error("no newer version to install");
         auto run = updates->updater.install();
         if (!run) return dispatch::text_error(run.error());
         if (run->process != nullptr) CloseHandle(run->process);
         updates->setup_started = true;
         return CommandResult{nlohmann::ordered_json{{"installed", false}, {"version", **version}, {"location", download_dir}}};
       }});
  commands.shutdown = [updates] { updates->transport.shutdown(); };
  commands.program_must_end = [updates] { return updates->setup_started.load(); };
  return commands;
}

}  // namespace mirelvanta::app
