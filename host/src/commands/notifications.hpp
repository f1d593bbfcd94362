#pragma once

// Native notifications: a title and an optional body handed to the desktop's notification service.
// The host adds nothing of its own (no icon, sound, actions); the call returns once the service has
// accepted the notification.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirelvanta {

inline constexpr std::string_view kNotificationsLogTarget = "mirelvanta_app_lib::commands::notifications";

// The desktop's notification service. The error is the service's own text.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual std::expected<void, std::string> show(std::string_view title, const std::optional<std::string>& body) = 0;
};

// How long a notification call may wait for the desktop's answer. Notification daemons answer within
// milliseconds; D-Bus's own default (25 s) would let a hung daemon hold a worker of the host's task
// runtime per call, so that a few calls block the preferences and recovery commands and delay exit.
inline constexpr std::chrono::milliseconds kNotificationTimeout{3000};

// org.freedesktop.Notifications on the session bus (the desktop notification protocol), with the
// application name "Mirelvanta". Each call goes to whoever owns the name at that moment, so a
// notification daemon that restarts is found again; a call without an answer within `timeout` fails
// with the bus's "Timeout was reached". Safe to call from several threads at once.
std::unique_ptr<NotificationService> make_desktop_notification_service(
    std::chrono::milliseconds timeout = kNotificationTimeout);

// The body of `send_native_notification`; the error is the message text the UI shows.
std::expected<void, std::string> send_native_notification(NotificationService& service, std::string_view title,
                                                          const std::optional<std::string>& body);

}  // namespace mirelvanta
