#pragma once

// The host's closed command table: every command the page may call, its arguments, where it runs
// and its body.
//
// | command                     | arguments                        | runs        |
// |-----------------------------|----------------------------------|-------------|
// | load_preferences            | none                             | task        |
// | save_preferences            | preferences: AppPreferences      | task        |
// | send_native_notification    | title: text, body: text or null  | task        |
// | save_emergency_data         | filename: text, data: any JSON   | task        |
// | load_emergency_data         | filename: text                   | task        |
// | cleanup_old_recovery_files  | none                             | task        |
// | get_virtual_camera_status   | none                             | synchronous |
// | install_virtual_camera      | none                             | synchronous |
// | uninstall_virtual_camera    | none                             | synchronous |
// | start_virtual_camera_stream | width, height, fps: u32          | synchronous |
// | stop_virtual_camera_stream  | none                             | synchronous |
// | get_auth_origin             | none                             | synchronous |

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_data.hpp"
#include "commands/command_result.hpp"
#include "commands/notifications.hpp"
#include "dispatch/dispatcher.hpp"

namespace mirelvanta::dispatch {

// The five virtual camera command bodies, already bound to the host's managed virtual camera output
// (see dispatch/virtual_camera_binding.hpp); tests bind their own.
struct VirtualCameraCommands {
  std::function<CommandResult()> get_status;
  std::function<CommandResult()> install;
  std::function<CommandResult()> uninstall;
  std::function<CommandResult(std::uint32_t width, std::uint32_t height, std::uint32_t fps)> start_stream;
  std::function<CommandResult()> stop_stream;
};

struct HostCommandServices {
  // The application data directory of the preference and recovery stores; the platform's one
  // (paths/app_dirs.hpp) when empty.
  AppDataDirProvider data_dir;
  // The desktop's notification service; when null, the session bus one is used.
  std::shared_ptr<NotificationService> notifications;
  // Unbound bodies answer {"kind": "backend", "message": "virtual camera commands are not connected"}.
  VirtualCameraCommands virtual_camera;
  // What get_auth_origin answers; the build's service origin when empty.
  std::string auth_origin;
};

std::vector<CommandDefinition> host_command_table(HostCommandServices services);

}  // namespace mirelvanta::dispatch
