#include "commands/notifications.hpp"

#include <algorithm>
#include <mutex>

#include <gio/gio.h>

namespace mirelvanta {

namespace {

constexpr const char* kAppName = "Mirelvanta";
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// The same Notify call that libnotify makes, sent to the well-known name rather than through a
// cached proxy: no process-wide library state, and every call reaches the current owner. The
// service keeps a connection of its own, so that a session bus that goes away never ends the
// process (the shared bus connection does) and a new one is made on the next call.
class SessionBusNotifications final : public NotificationService {
 public:
  explicit SessionBusNotifications(std::chrono::milliseconds timeout)
      : timeout_ms_(static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT))) {}
  ~SessionBusNotifications() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  std::expected<void, std::string> show(std::string_view title, const std::optional<std::string>& body) override {
    auto connection = connect();
    if (!connection) return std::unexpected(connection.error());
    const std::string summary{title};
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(),
                                         body ? body->c_str() : "", &actions, &hints, -1);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*connection, kBusName, kObjectPath, kBusName, "Notify", parameters,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &error);
    g_object_unref(*connection);
    if (reply == nullptr) return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
  }

 private:
  // A new reference to a live connection to the session bus.
  std::expected<GDBusConnection*, std::string> connect() {
    std::lock_guard lock(mutex_);
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (connection_ == nullptr) {
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (address == nullptr) return std::unexpected(take_message(error));
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
      if (connection_ == nullptr) return std::unexpected(take_message(error));
      g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    return static_cast<GDBusConnection*>(g_object_ref(connection_));
  }

  const gint timeout_ms_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<NotificationService> make_desktop_notification_service(std::chrono::milliseconds timeout) {
  return std::make_unique<SessionBusNotifications>(timeout);
}

}  // namespace mirelvanta
