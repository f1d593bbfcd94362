#include "app/application.hpp"

#include <cstdlib>
#include <fstream>

#include "app/app_config.hpp"
#include "dispatch/host_commands.hpp"
#include "dispatch/virtual_camera_binding.hpp"
#include "frame_ring/ring_path.hpp"
#include "logging/log.hpp"
#include "settings/build_settings.hpp"
#include "signin/signin_commands.hpp"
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

void SignInDeepLinks::handle_deep_link(const std::string& url) {
  log::info(kLogTarget, "Deep link received");
  application_.handle_deep_link(url);
}

void Application::handle_deep_link(const std::string& url) {
  if (signin_) signin_->handle_deep_link(url);
}

Application::Application(tasks::TaskRuntime& runtime, DeviceFactory make_device, AppDataDirProvider data_dir)
    : runtime_(runtime), make_device_(std::move(make_device)), data_dir_(std::move(data_dir)) {}

void Application::setup() {
  log::info(kLogTarget, "Application starting up");
  log::debug(kLogTarget, "App handle initialized for package: " + std::string(kProductName));
  if (output_) return;  // already registered: the registered state stays
  ring_path_ = resolve_ring_path();
  output_.emplace(VirtualCameraOutput::create(make_device_(ring_path_), ring_path_));

  dispatch::HostCommandServices services;
  services.data_dir = data_dir_;
  services.virtual_camera = dispatch::bind_virtual_camera(*output_);
  auto table = dispatch::host_command_table(std::move(services));

  // The sign-in client, configured from the service origin; its commands join the table.
  auto config = signin::derive_config(settings::service_origin(), kProductName, settings::service_ca_file());
  if (config) {
    signin::SignInClientOptions options;
    options.config = std::move(*config);
    options.store = signin::make_secret_service_store(options.config.origin);
    options.browser = signin::make_system_browser_opener();
#ifdef MIRELVANTA_TEST_HOOKS
    // End-to-end tests play the browser with a program of their own.
    if (const char* browser = std::getenv("MIRELVANTA_TEST_BROWSER"); browser != nullptr && *browser != '\0') {
      options.browser = signin::make_program_browser_opener(browser);
    }
#endif
    options.events = events_;
    signin_ = std::make_shared<signin::SignInClient>(std::move(options));
    for (auto& command : signin::signin_command_table(signin_)) table.push_back(std::move(command));
  } else {
    log::error(kLogTarget, "Sign-in is not available: " + config.error().message);
  }
  // The updater's check and install (the restart after them is the shell's own).
  updater_ = updater::make_build_updater(events_, [](updater::UpdaterOptions& options) {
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
  log::info(kLogTarget, "Version " + updater_->version() + " running from " +
                            log::quoted(updater_->installation().executable.string()));
  for (auto& command : updater::update_command_table(updater_)) table.push_back(std::move(command));
  dispatcher_ = std::make_unique<dispatch::Dispatcher>(std::move(table), runtime_);
}

void Application::ready() {
  if (!output_ || events_ == nullptr) return;
  auto* output = &*output_;
  auto* events = events_;
  if (!runtime_.spawn_blocking([output, events] { output->activate(*events); })) {
    log::warn(kLogTarget, "Failed to start the virtual camera activation: the task runtime is shutting down");
  }
}

void Application::exit() {
  // No sign-in event may reach the window once the loop ends.
  if (signin_) signin_->shutdown();
  // A download under way ends now rather than holding up the exit.
  if (updater_) updater_->shutdown();
  if (output_) output_->stop_on_exit();
  // Commands still running finish first, so that nothing is logged after the last line.
  runtime_.shutdown();
  // Then the device (the Linux camera bridge), which the start-up activation may have installed meanwhile.
  if (output_) output_->stop_device_on_exit();
  log::info(kLogTarget, "Application exiting");
}

shell::CommandHandler Application::command_handler() {
  // The shell has parsed the arguments within the JSON depth limit: they go on as they are.
  return [this](const std::string& name, nlohmann::json args, shell::ReplyFn reply) {
    if (!dispatcher_) {
      reply(dispatch::text_error("the application is not set up yet"));
      return;
    }
    dispatcher_->dispatch_value(name, std::move(args), std::move(reply));
  };
}

shell::SchemeHandler Application::frame_handler() {
  return [this](std::string_view method, std::string_view uri, ByteBuffer body) {
    shell::SchemeResponse response;
    response.status = output_ ? handle_frame_request(output_->sink(), method, uri, std::move(body)).status : 500;
    for (const auto& [name, value] : kFrameResponseHeaders) response.headers.emplace_back(name, value);
    return response;
  };
}

}  // namespace mirelvanta::app
