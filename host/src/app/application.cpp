#include "app/application.hpp"

#include <cstdlib>

#include "app/app_config.hpp"
#include "app/context.hpp"
#include "dispatch/host_commands.hpp"
#include "dispatch/virtual_camera_binding.hpp"
#include "frame_ring/ring_path.hpp"
#include "logging/host_logger.hpp"
#include "logging/log.hpp"
#include "settings/build_settings.hpp"
#include "signin/signin_commands.hpp"
#include "virtual_camera/protocol.hpp"

namespace mirelvanta::app {

PlatformPieces platform_pieces() {
  PlatformPieces pieces;
  pieces.make_device = platform_device_factory();
  pieces.make_updates = platform_updates;
  return pieces;
}

shell::ShellHandlers shell_handlers(Application& application, SignInDeepLinks& deep_links,
                                    std::function<void()> platform_setup) {
  shell::ShellHandlers handlers;
  handlers.command = application.command_handler();
  handlers.frame_request = application.frame_handler();
  handlers.deep_links = &deep_links;
  handlers.setup = [&application, platform_setup = std::move(platform_setup)] {
    start_log_file();
    if (platform_setup) platform_setup();
    application.setup();
  };
  handlers.ready = [&application] { application.ready(); };
  handlers.page_ended = [&application] { application.page_ended(); };
  handlers.exit = [&application] {
    application.exit();
    log::set_web_view_listener({});
  };
  return handlers;
}

void SignInDeepLinks::handle_deep_link(const std::string& url) {
  log::info(kLogTarget, "Deep link received");
  application_.handle_deep_link(url);
}

void Application::handle_deep_link(const std::string& url) {
  if (signin_) signin_->handle_deep_link(url);
}

Application::Application(tasks::TaskRuntime& runtime, PlatformPieces platform, AppDataDirProvider data_dir)
    : runtime_(runtime), platform_(std::move(platform)), data_dir_(std::move(data_dir)) {}

Application::Application(tasks::TaskRuntime& runtime, DeviceFactory make_device, AppDataDirProvider data_dir)
    : Application(runtime, platform_pieces(), std::move(data_dir)) {
  platform_.make_device = std::move(make_device);
}

void Application::setup() {
  log::info(kLogTarget, "Application starting up");
  log::debug(kLogTarget, "App handle initialized for package: " + std::string(kProductName));
  if (output_) return;  // already registered: the registered state stays
  ring_path_ = resolve_ring_path();
  output_.emplace(VirtualCameraOutput::create(platform_.make_device(ring_path_), ring_path_));

  dispatch::HostCommandServices services;
  services.data_dir = data_dir_;
  services.notifications = platform_.notifications;
  services.virtual_camera = dispatch::bind_virtual_camera(*output_);
  auto table = dispatch::host_command_table(std::move(services));

  // The sign-in client, configured from the service origin; its commands join the table.
  auto config = signin::derive_config(settings::service_origin(), kProductName, settings::service_ca_file());
  if (config) {
    signin::SignInClientOptions options;
    options.config = std::move(*config);
    options.store = signin::make_system_credential_store(options.config.origin);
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
  if (platform_.make_updates) {
    auto updates = platform_.make_updates(events_);
    stop_updates_ = std::move(updates.shutdown);
    updates_need_end_ = std::move(updates.program_must_end);
    for (auto& command : updates.commands) table.push_back(std::move(command));
  }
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
  if (stop_updates_) stop_updates_();
  if (output_) output_->stop_on_exit();
  // Commands still running finish first, so that nothing is logged after the last line.
  runtime_.shutdown();
  // Then the device (the Linux camera bridge), which the start-up activation may have installed meanwhile.
  if (output_) output_->stop_device_on_exit();
  log::info(kLogTarget, "Application exiting");
}

void Application::page_ended() {
  if (!output_) return;
  const auto status = output_->status();
  if (!status || status->state != VirtualCameraState::Streaming) return;
  log::warn(kLogTarget, "The page's process ended: stopping its virtual camera stream");
  // Here, before the shell reloads the page, so that the new page's start comes after this stop.
  if (auto stopped = output_->stop_stream(); !stopped) {
    log::warn(kLogTarget, "Stopping the virtual camera stream failed: " + debug_string(stopped.error()));
  }
}

shell::CommandHandler Application::command_handler() {
  // The shell has parsed the arguments within the JSON depth limit: they go on as they are.
  return [this](const std::string& name, nlohmann::json args, shell::ReplyFn reply) {
    if (!dispatcher_) {
      reply(dispatch::text_error("the application is not set up yet"));
      return;
    }
    // The answer goes out before the quit is asked for, so the page has it before the window closes
    // (both reach the main thread in that order).
    dispatcher_->dispatch_value(name, std::move(args), [this, reply = std::move(reply)](CommandResult result) {
      reply(std::move(result));
      if (updates_need_end_ && quit_ && updates_need_end_() && !quitting_.exchange(true)) {
        log::info(kLogTarget, "Ending so that the update can be installed");
        quit_();
      }
    });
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
