#pragma once

#include <string_view>

// The module paths that the virtual camera's log lines carry as their target.
namespace mirelvanta::log_target {

inline constexpr std::string_view kApp = "mirelvanta_app_lib";
inline constexpr std::string_view kCommands = "mirelvanta_app_lib::commands::virtual_camera";
inline constexpr std::string_view kService = "mirelvanta_app_lib::virtual_camera::service";
inline constexpr std::string_view kSink = "mirelvanta_app_lib::virtual_camera::sink";
inline constexpr std::string_view kRing = "mirelvanta_app_lib::virtual_camera::backend";

}  // namespace mirelvanta::log_target
