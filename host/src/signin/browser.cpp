/*
 * Opens a URL in a browser, either through the desktop's default handler or through a given
 * program. Both openers share run_program, which starts a child process from an argument list and
 * blocks until it exits. The desktop opener turns to it when GIO fails, and its error then joins
 * both reasons.
 */
#include "signin/browser.hpp"

#include <gio/gio.h>

#include <vector>

namespace mirelvanta::signin {

namespace {

// Runs argv (no shell) and waits for it.
std::expected<void, std::string> run_program(const std::vector<std::string>& args) {
  // The pointers borrow the strings in args, which outlive the synchronous call; the null at the
  // end marks the end of the list.
  std::vector<gchar*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, &error)) {
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "cannot run " + args[0];
    if (error != nullptr) g_error_free(error);
    return std::unexpected(reason);
  }
  // A successful spawn means no more than that the program ran, so a non-zero exit or a death by
  // signal is tested separately.
  if (!g_spawn_check_wait_status(status, nullptr)) return std::unexpected(args[0] + " failed");
  return {};
}

class ProgramBrowserOpener final : public BrowserOpener {
 public:
  // The name becomes the first argument and is searched for in PATH, so no full path is required.
  explicit ProgramBrowserOpener(std::string program) : program_(std::move(program)) {}
  std::expected<void, std::string> open(const std::string& url) override { return run_program({program_, url}); }

 private:
  std::string program_;
};

class SystemBrowserOpener final : public BrowserOpener {
 public:
  std::expected<void, std::string> open(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    // Kept until the fallback has been tried, because the GError is freed before that.
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "no handler for web links";
    if (error != nullptr) g_error_free(error);
    // The URL is one argument of its own: nothing in it can reach a shell.
    auto fallback = run_program({"xdg-open", url});
    if (fallback) return {};
    return std::unexpected(reason + "; " + fallback.error());
  }
};

}  // namespace

std::unique_ptr<BrowserOpener> make_system_browser_opener() { return std::make_unique<SystemBrowserOpener>(); }

std::unique_ptr<BrowserOpener> make_program_browser_opener(std::string program) {
  return std::make_unique<ProgramBrowserOpener>(std::move(program));
}

}  // namespace mirelvanta::signin
