/*
 * Hands a title and an optional body to the given service and logs the outcome; the title is
 * logged, the body never is.
 */
#include "commands/notifications.hpp"

#include "logging/log.hpp"

namespace mirelvanta {

namespace {
constexpr std::string_view kTarget = kNotificationsLogTarget;
}  // namespace

std::expected<void, std::string> send_native_notification(NotificationService& service, std::string_view title,
                                                          const std::optional<std::string>& body) {
  log::info(kTarget, "Sending native notification: " + std::string{title});
  const auto shown = service.show(title, body);
  // The service's own text stays whole behind both prefixes, so log and caller name the same
  // cause.
  if (!shown) {
    log::error(kTarget, "Failed to send native notification: " + shown.error());
    return std::unexpected("Failed to send notification: " + shown.error());
  }
  log::info(kTarget, "Native notification sent successfully");
  return {};
}

}  // namespace mirelvanta
