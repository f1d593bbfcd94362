#pragma once

// Native notifications: a title and an optional body handed to the desktop's notification service.
// The host adds nothing of its own (no icon, sound, actions); the call returns once the service has
// accepted the notification.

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

// org.freedesktop.Notifications on the session bus (the desktop notification protocol), with the
// application name "Mirelvanta". Each call goes to whoever owns the name at that moment, so a
// notification daemon that restarts is found again. Safe to call from several threads at once.
std::unique_ptr<NotificationService> make_desktop_notification_service();

// The body of `send_native_notification`; the error is the message text the UI shows.
std::expected<void, std::string> send_native_notification(NotificationService& service, std::string_view title,
                                                          const std::optional<std::string>& body);

}  // namespace mirelvanta
