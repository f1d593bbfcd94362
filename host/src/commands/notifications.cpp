#include "commands/notifications.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "logging/log.hpp"

namespace mirelvanta {

namespace {

constexpr std::string_view kTarget = kNotificationsLogTarget;
constexpr const char* kAppName = "Mirelvanta";

// libnotify keeps process-wide state (its name, its bus proxy) without locks of its own, so every
// use goes through one mutex.
class LibnotifyService final : public NotificationService {
 public:
  std::expected<void, std::string> show(std::string_view title, const std::optional<std::string>& body) override {
    std::lock_guard lock(mutex());
    if (!notify_is_initted() && !notify_init(kAppName)) {
      return std::unexpected(std::string{"the notification library could not be initialised"});
    }
    const std::string summary{title};
    NotifyNotification* notification =
        notify_notification_new(summary.c_str(), body ? body->c_str() : nullptr, nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
      std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(std::move(message));
    }
    return {};
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
};

}  // namespace

std::unique_ptr<NotificationService> make_desktop_notification_service() {
  return std::make_unique<LibnotifyService>();
}

std::expected<void, std::string> send_native_notification(NotificationService& service, std::string_view title,
                                                          const std::optional<std::string>& body) {
  log::info(kTarget, "Sending native notification: " + std::string{title});
  const auto shown = service.show(title, body);
  if (!shown) {
    log::error(kTarget, "Failed to send native notification: " + shown.error());
    return std::unexpected("Failed to send notification: " + shown.error());
  }
  log::info(kTarget, "Native notification sent successfully");
  return {};
}

}  // namespace mirelvanta
