#pragma once

// The program between start-up and exit: the setup step that creates the managed state (the virtual
// camera output with its service and frame sink, and the command table), the Ready and Exit
// handling, and the handlers the shell calls for page calls, `vcam` requests and deep links.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "commands/app_data.hpp"
#include "common/event_emitter.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/shell.hpp"
#include "signin/client.hpp"
#include "tasks/task_runtime.hpp"
#include "updater/updater.hpp"
#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/output.hpp"

namespace mirelvanta::app {

// The platform's camera device controller for a ring path.
using DeviceFactory = std::function<std::unique_ptr<DeviceController>(const std::filesystem::path& ring_path)>;

// The controller of this platform: the v4l2loopback camera on Linux.
DeviceFactory platform_device_factory();

class Application;

// Hands "com.mirelvanta.desktop" links to the sign-in client, which takes them as sign-in callbacks.
// The link itself is never logged: it may carry a sign-in code.
class SignInDeepLinks final : public shell::DeepLinkHandler {
 public:
  explicit SignInDeepLinks(Application& application) : application_(application) {}
  void handle_deep_link(const std::string& url) override;

 private:
  Application& application_;
};

class Application {
 public:
  Application(tasks::TaskRuntime& runtime, DeviceFactory make_device, AppDataDirProvider data_dir);

  // Where events go (the shell); set before the event loop runs.
  void set_events(EventEmitter* events) { events_ = events; }

  // The setup step: logs "Application starting up", resolves the ring path, creates the virtual
  // camera output with the platform's device controller and the empty frame sink, and registers the
  // managed state. State that is already registered stays as it is.
  void setup();
  // The event loop is ready: one blocking task activates the camera and emits "virtual-camera-status".
  void ready();
  // The event loop is ending: stops the sign-in client, the frame writer, then the output, waits for
  // the running tasks, stops the camera device's own work (the Linux bridge), then logs
  // "Application exiting".
  void exit();

  // A sign-in link for the sign-in client (ignored before setup).
  void handle_deep_link(const std::string& url);

  shell::CommandHandler command_handler();
  shell::SchemeHandler frame_handler();

  // The managed state, once setup has run.
  VirtualCameraOutput* output() { return output_ ? &*output_ : nullptr; }
  const std::filesystem::path& ring_path() const { return ring_path_; }

 private:
  tasks::TaskRuntime& runtime_;
  DeviceFactory make_device_;
  AppDataDirProvider data_dir_;
  EventEmitter* events_ = nullptr;
  std::filesystem::path ring_path_;
  std::optional<VirtualCameraOutput> output_;
  std::shared_ptr<signin::SignInClient> signin_;
  std::shared_ptr<updater::Updater> updater_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

}  // namespace mirelvanta::app
