#pragma once

// The application's identity and its main window, fixed at build time.

#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace mirelvanta::app {

inline constexpr std::string_view kProductName = "Mirelvanta";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.mirelvanta.desktop";
inline constexpr std::string_view kDescription =
    "Mirelvanta desktop client for server-powered real-time face swapping.";
// The deep-link scheme is the identifier.
inline constexpr std::string_view kDeepLinkScheme = kIdentifier;

// The module path that the program's own log lines carry.
inline constexpr std::string_view kLogTarget = "mirelvanta_app_lib";

// The UI's content security policy, sent with every file of the embedded UI.
std::string content_security_policy();

// "main": 1000 x 700 and no smaller, centred, without native decorations, resizable, maximizable,
// minimizable and closable, files may be dropped on the web view.
shell::WindowConfig main_window_config();

}  // namespace mirelvanta::app
