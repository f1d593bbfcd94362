#pragma once

// The updater behind `shell:update_check` and `shell:update_install`.
//
// check: fetches the signed manifest from the update endpoint (libcurl, TLS always verified: against
// the build's CA file when it has one, else the system store), verifies it with the build's public
// key, and answers the release when its version is newer than the running one.
// install: checks again, downloads this platform's artifact to a temporary file beside the
// installation with progress events ("shell://update-progress" {downloaded, total}), verifies size,
// SHA-256 and signature, and only then installs: a per-user install unpacks beside the installed
// versions and switches `current` with one rename; a system package (.deb) is handed to the system's
// installer (opened with the desktop's handler for the file), never to a package manager.
//
// No update is accepted without a public key, over plain http to a host other than loopback, with a
// version that is not newer, or on any signature, size or hash mismatch. A failure at any step
// leaves the installation exactly as it was. Both calls block: they run on the task runtime.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/event_emitter.hpp"
#include "updater/installation.hpp"
#include "updater/manifest.hpp"

namespace mirelvanta::updater {

inline constexpr std::string_view kProgressEvent = "shell://update-progress";
// Artifacts larger than this are refused before anything is downloaded.
inline constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t{2} << 30;

// "linux-<machine>" for the per-user archive, with "-deb" for the system package.
std::string archive_platform();
std::string package_platform();
// The version this program was built as.
std::string_view running_version();

struct UpdaterOptions {
  std::string endpoint;            // URL of the signed manifest
  std::string public_key_base64;   // empty: no update is accepted
  std::string ca_file;             // empty: the system's trust store
  std::string current_version;
  std::string archive_platform = updater::archive_platform();
  std::string package_platform = updater::package_platform();
  Installation installation;
  // Where a downloaded system package is kept for the installer.
  std::filesystem::path package_dir;
  EventEmitter* events = nullptr;
  // Opens a verified package with the system's installer; the default asks the desktop (GIO).
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_package;
  // The write of downloaded bytes to the temporary file (a seam for tests: a full disk).
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Runs between unpacking and the switch of `current` (tests).
  std::function<std::expected<void, std::string>()> before_switch;
};

struct ReleaseInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  nlohmann::ordered_json to_json() const;  // {version, notes, date}
};

struct InstallOutcome {
  bool installed = false;              // a per-user install switched to the new version
  std::string version;
  std::filesystem::path location;      // the new version's folder, or the downloaded package
  nlohmann::ordered_json to_json() const;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  std::expected<std::optional<ReleaseInfo>, std::string> check();
  std::expected<InstallOutcome, std::string> install();
  // Ends a running download (it fails) and refuses later ones; for the program's exit.
  void shutdown();

  const std::string& version() const { return options_.current_version; }
  const Installation& installation() const { return options_.installation; }

 private:
  std::expected<Manifest, std::string> fetch_manifest(std::string& manifest_url);
  std::expected<void, std::string> download(const std::string& url, const Artifact& artifact, int fd,
                                            Sha256Digest& digest);

  UpdaterOptions options_;
  std::atomic<bool> stopping_{false};
  std::mutex install_mutex_;  // one install at a time
};

// URL policy: https, or http to a loopback host; "" when allowed, else why not.
std::string url_refusal(const std::string& url);
// `url` resolved against `base` (absolute URLs stay as they are).
std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& url);

}  // namespace mirelvanta::updater
