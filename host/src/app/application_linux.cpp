// The Linux program's pieces: the v4l2loopback or PipeWire camera and the updater over libcurl.

#include <cstdlib>
#include <fstream>

#include "app/app_config.hpp"
#include "app/application.hpp"
#include "logging/log.hpp"
#include "updater/update_commands.hpp"
#include "virtual_camera/linux/linux_camera_device.hpp"
#include "virtual_camera/linux/linux_camera_selection.hpp"
#include "virtual_camera/protocol.hpp"

namespace mirelvanta::app {

DeviceFactory platform_device_factory() {
  return [](const std::filesystem::path& ring_path) -> std::unique_ptr<DeviceController> {
    auto options = LinuxCameraOptions::from_environment();
    options.ring_path = ring_path;
    PipeWireCameraOptions pipewire;
    pipewire.ring_path = ring_path;
#ifdef MIRELVANTA_TEST_HOOKS
    // End-to-end tests measure each format a consumer may take: the node then offers that one only.
    if (const char* only = std::getenv("MIRELVANTA_TEST_PIPEWIRE_FORMAT"); only != nullptr && *only != '\0') {
      if (auto format = parse_pixel_format_name(only)) pipewire.formats = {*format};
    }
#endif
    return std::make_unique<LinuxCameraSelector>(std::move(options), std::move(pipewire));
  };
}

UpdateCommands platform_updates(EventEmitter* events) {
  // The updater's check and install (the restart after them is the shell's own).
  auto updater = updater::make_build_updater(events, [](updater::UpdaterOptions& options) {
#ifdef MIRELVANTA_TEST_HOOKS
    // End-to-end tests update a copy installed from this build: their own endpoint and key, and the
    // version written beside the installed program's bin/ (the same program plays both versions).
    if (const char* endpoint = std::getenv("MIRELVANTA_TEST_UPDATE_ENDPOINT")) options.endpoint = endpoint;
    if (const char* key = std::getenv("MIRELVANTA_TEST_UPDATE_PUBLIC_KEY")) options.public_key_base64 = key;
    std::ifstream version(options.installation.executable.parent_path().parent_path() / "test-version");
    std::string text;
    if (version && std::getline(version, text) && !text.empty()) options.current_version = text;
#else
    (void)options;
#endif
  });
  log::info(kLogTarget, "Version " + updater->version() + " running from " +
                            log::quoted(updater->installation().executable.string()));
  return {updater::update_command_table(updater), [updater] { updater->shutdown(); }};
}

}  // namespace mirelvanta::app
