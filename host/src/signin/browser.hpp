#pragma once

// Opening the user's default browser at the sign-in page.

#include <expected>
#include <memory>
#include <string>

namespace mirelvanta::signin {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // The error is a reason text; the caller then shows the address instead.
  virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

// g_app_info_launch_default_for_uri, and xdg-open (run directly, never through a shell) when GIO
// finds no handler.
std::unique_ptr<BrowserOpener> make_system_browser_opener();

// Runs `program` with the URL as its one argument (test builds play the browser this way); it fails
// when the program cannot run or exits with a status other than 0.
std::unique_ptr<BrowserOpener> make_program_browser_opener(std::string program);

}  // namespace mirelvanta::signin
