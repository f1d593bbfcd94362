#include "app/application.hpp"

#include "app/app_config.hpp"
#include "dispatch/host_commands.hpp"
#include "dispatch/virtual_camera_binding.hpp"
#include "frame_ring/ring_path.hpp"
#include "logging/log.hpp"
#include "virtual_camera/linux/linux_camera_device.hpp"
#include "virtual_camera/protocol.hpp"

namespace mirelvanta::app {

DeviceFactory platform_device_factory() {
  return [](const std::filesystem::path& ring_path) -> std::unique_ptr<DeviceController> {
    auto options = LinuxCameraOptions::from_environment();
    options.ring_path = ring_path;
    return std::make_unique<LinuxCameraDevice>(std::move(options));
  };
}

void PageDeepLinks::handle_deep_link(const std::string& url) {
  log::info(kLogTarget, "Deep link received");
  if (events_ == nullptr) return;
  if (auto sent = events_->emit_to_all("shell://deep-link", nlohmann::ordered_json{{"url", url}}); !sent) {
    log::warn(kLogTarget, "Failed to pass on a deep link: " + sent.error());
  }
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
  dispatcher_ = std::make_unique<dispatch::Dispatcher>(dispatch::host_command_table(std::move(services)), runtime_);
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
  if (output_) output_->stop_on_exit();
  // Commands still running finish first, so that nothing is logged after the last line.
  runtime_.shutdown();
  log::info(kLogTarget, "Application exiting");
}

shell::CommandHandler Application::command_handler() {
  return [this](std::string name, nlohmann::ordered_json args, shell::ReplyFn reply) {
    if (!dispatcher_) {
      reply(dispatch::text_error("the application is not set up yet"));
      return;
    }
    const std::string text = args.dump();
    dispatcher_->dispatch(name, std::string_view(text), std::move(reply));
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
