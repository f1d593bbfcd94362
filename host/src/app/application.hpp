#pragma once

// The program between start-up and exit: the setup step that creates the managed state (the virtual
// camera output with its service and frame sink, and the command table), the Ready and Exit
// handling, and the handlers the shell calls for page calls, `vcam` requests and deep links.
// One assembly for both platforms: each program hands it its platform's pieces.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "commands/app_data.hpp"
#include "commands/notifications.hpp"
#include "common/event_emitter.hpp"
#include "dispatch/dispatcher.hpp"
#include "shell/shell.hpp"
#include "signin/client.hpp"
#include "tasks/task_runtime.hpp"
#include "virtual_camera/device_controller.hpp"
#include "virtual_camera/output.hpp"

namespace mirelvanta::app {

// The platform's camera device controller for a ring path.
using DeviceFactory = std::function<std::unique_ptr<DeviceController>(const std::filesystem::path& ring_path)>;

// The updater's page commands and how to end a download under way at exit. `program_must_end` says
// whether a command has handed the update to something that waits for this program to end (the
// Windows setup): the program then ends once that command has answered.
struct UpdateCommands {
  std::vector<dispatch::CommandDefinition> commands;
  std::function<void()> shutdown;
  std::function<bool()> program_must_end{};
};
using UpdatesFactory = std::function<UpdateCommands(EventEmitter* events)>;

// What differs between the platforms' programs. The sign-in's store and browser are the platform's
// own (make_system_credential_store, make_system_browser_opener).
struct PlatformPieces {
  DeviceFactory make_device;
  UpdatesFactory make_updates;                        // none: no update commands
  std::shared_ptr<NotificationService> notifications;  // null: the platform's desktop service
};

// The controller of this platform: the v4l2loopback or PipeWire camera on Linux, the Media Foundation
// virtual camera on Windows.
DeviceFactory platform_device_factory();
// The updater of this platform, as this build is configured: over libcurl with the per-user install
// or the system package on Linux, the setup downloaded over WinHTTP on Windows.
UpdateCommands platform_updates(EventEmitter* events);
// This platform's pieces: its camera controller, its updater and its notification service.
PlatformPieces platform_pieces();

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
  Application(tasks::TaskRuntime& runtime, PlatformPieces platform, AppDataDirProvider data_dir);
  // The platform's pieces with another camera controller.
  Application(tasks::TaskRuntime& runtime, DeviceFactory make_device, AppDataDirProvider data_dir);

  // Where events go (the shell); set before the event loop runs.
  void set_events(EventEmitter* events) { events_ = events; }
  // How the program ends through its normal Exit (the shell's quit); set before the event loop runs.
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }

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

  // The page's process ended: the stream that page fed stops (its last picture must not stay on the
  // camera as if live; the reloaded page starts its own). Nothing happens when no stream runs.
  void page_ended();

  // A sign-in link for the sign-in client (ignored before setup).
  void handle_deep_link(const std::string& url);

  shell::CommandHandler command_handler();
  shell::SchemeHandler frame_handler();

  // The managed state, once setup has run.
  VirtualCameraOutput* output() { return output_ ? &*output_ : nullptr; }
  const std::filesystem::path& ring_path() const { return ring_path_; }

 private:
  tasks::TaskRuntime& runtime_;
  PlatformPieces platform_;
  AppDataDirProvider data_dir_;
  EventEmitter* events_ = nullptr;
  std::filesystem::path ring_path_;
  std::optional<VirtualCameraOutput> output_;
  std::shared_ptr<signin::SignInClient> signin_;
  std::function<void()> stop_updates_;
  std::function<bool()> updates_need_end_;
  std::function<void()> quit_;
  std::atomic<bool> quitting_{false};
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

// The shell's handlers for `application`, the same on both platforms: page calls, `vcam` requests,
// links through `deep_links`, and the setup (the log file, then `platform_setup`, then the
// application's), Ready, page end and Exit steps.
shell::ShellHandlers shell_handlers(Application& application, SignInDeepLinks& deep_links,
                                    std::function<void()> platform_setup = {});

}  // namespace mirelvanta::app
