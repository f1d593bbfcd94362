#pragma once

// The update on Windows: the check and the download of the setup over the Windows transport
// (WinHTTP, the system's certificate store), with the same refusals as on Linux (the build's key, a
// newer version, the signed statement, the size, the SHA-256), and then the install step of
// installation_windows.hpp. Both calls block; nothing of the installation changes before the setup
// runs, and a refused download starts nothing.

#ifdef _WIN32

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "updater/installation_windows.hpp"

namespace mirelvanta::signin {
class HttpTransport;
}

namespace mirelvanta::updater {

struct WindowsUpdaterOptions {
  std::string endpoint;           // URL of the signed manifest
  std::string public_key_base64;  // empty: no update is accepted
  std::string current_version;
  std::filesystem::path executable = current_executable();
  std::optional<std::filesystem::path> install_location = setup_install_location();
  std::filesystem::path download_dir;  // where the setup is kept until it runs
  bool keep_setup_process = false;     // tests wait for the setup
};

class WindowsUpdater {
 public:
  WindowsUpdater(WindowsUpdaterOptions options, signin::HttpTransport& transport);

  // The newer version offered, or nothing.
  std::expected<std::optional<std::string>, std::string> check();
  // Downloads and verifies the newer version's setup and runs it (the caller then ends the program).
  std::expected<SetupRun, std::string> install();

 private:
  struct Fetched;
  std::expected<Fetched, std::string> fetch_manifest();

  WindowsUpdaterOptions options_;
  signin::HttpTransport& transport_;
  std::uint64_t next_key_ = 1;
};

// `url` made absolute against the manifest's URL (a path relative to its folder, or from its origin);
// only https, or http to a loopback host, is accepted.
std::expected<std::string, std::string> windows_artifact_url(const std::string& manifest_url, const std::string& url);

}  // namespace mirelvanta::updater

#endif
