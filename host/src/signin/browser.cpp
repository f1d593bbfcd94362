#include "signin/browser.hpp"

#include <gio/gio.h>

namespace mirelvanta::signin {

namespace {

class SystemBrowserOpener final : public BrowserOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "no handler for web links";
    if (error != nullptr) g_error_free(error);
    // The URL is one argument of its own: nothing in it can reach a shell.
    const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
    gint status = 0;
    GError* spawn_error = nullptr;
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, nullptr, &status, &spawn_error)) {
      if (g_spawn_check_wait_status(status, nullptr)) return {};
      return std::unexpected(reason + "; xdg-open failed");
    }
    if (spawn_error != nullptr) {
      reason += std::string("; ") + spawn_error->message;
      g_error_free(spawn_error);
    }
    return std::unexpected(reason);
  }
};

}  // namespace

std::unique_ptr<BrowserOpener> make_system_browser_opener() { return std::make_unique<SystemBrowserOpener>(); }

}  // namespace mirelvanta::signin
