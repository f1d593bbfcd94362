/*
 * Fetches a signed manifest, compares its version with the running one and, on request, downloads
 * and installs the artifact for this platform. Both public operations go through the same manifest
 * fetch, which also reports the URL the manifest finally came from, because artifact URLs resolve
 * against it. An install then runs its checks in a fixed order: version, artifact signature, size
 * and URL before any download, byte count and hash after it. Until the end the bytes live in a
 * temporary file that deletes itself on every early return. An atomic stop flag, set at exit, is
 * polled during the transfer.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <gio/gio.h>

#include "logging/log.hpp"

#ifndef MIRELVANTA_APP_VERSION
#error "MIRELVANTA_APP_VERSION must be defined by the build"
#endif
#ifndef MIRELVANTA_MACHINE
#error "MIRELVANTA_MACHINE must be defined by the build"
#endif

namespace mirelvanta::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "mirelvanta_app_lib::updater";

// The function-local static makes concurrent first callers wait for one initialisation, so
// libcurl's global setup runs once, before any handle is created.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct CurlFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

// Returns an empty string when the part is missing or cannot be read. libcurl allocates the text,
// so it is copied and then released with curl_free.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string value(text);
  curl_free(text);
  return value;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The settings shared by manifest and artifact transfers; callers add their own write callback and
// error buffer. Returns an empty handle when libcurl cannot create one, which callers must test
// before use.
Easy new_easy(const std::string& url, const std::string& ca_file) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  // The first request may be http, which url_refusal limits to loopback, but a redirect may lead
  // only to https. Without this a redirect could step around that policy.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Makes HTTP statuses of 400 and above fail the transfer, so an error page is not taken for a
  // manifest or an artifact.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 15L);
  // A transfer that stalls for a minute fails rather than hanging the update.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  // libcurl copies string options, so this temporary may end with the statement.
  curl_easy_setopt(e, CURLOPT_USERAGENT, ("mirelvanta-app/" + std::string(MIRELVANTA_APP_VERSION)).c_str());
  return easy;
}

// Prefers the text from the transfer's error buffer, which is more specific, and falls back to the
// general text for the code when the buffer is empty.
std::string curl_failure(CURLcode code, const char* detail) {
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  return text;
}

// The whole of ::write, across partial writes and interruptions.
bool write_all(const std::function<ssize_t(int, const void*, std::size_t)>& write, int fd, const char* data,
               std::size_t size, int& error) {
  while (size > 0) {
    // An empty function means the real system call. A replacement must follow the same contract: a
    // negative result with errno set, or the number of bytes taken.
    ssize_t written = write ? write(fd, data, size) : ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // Zero progress on a non-empty write is reported as a full disk; retrying could loop forever.
    if (written == 0) {
      error = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Success means that a handler was launched for the file, not that the package has been installed.
std::expected<void, std::string> open_with_desktop(const fs::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "bad file name";
    g_clear_error(&error);
    return std::unexpected("open the package: " + message);
  }
  gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) {
    std::string message = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected("open the package with the system's installer: " + message);
  }
  return {};
}

// A temporary file in `dir` that removes itself unless kept.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(const fs::path& dir) {
    // mkostemp replaces the six X characters in place, so the string must be writable and holds
    // the real name afterwards. The file is created with owner-only access.
    std::string pattern = (dir / ".download-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("create the download file in " + dir.string() + ": " + std::generic_category().message(errno));
    TempFile file;
    file.fd_ = fd;
    file.path_ = pattern;
    return file;
  }
  TempFile() = default;
  // The moved-from object is left with descriptor -1 and must end with an empty path, or its
  // destructor would delete the file the new owner still uses.
  TempFile(TempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // The descriptor is set to -1 before the result is known, so a later call, including the
  // destructor's, does nothing and returns true. The file itself stays on disk.
  bool close() {
    if (fd_ < 0) return true;
    int status = ::close(std::exchange(fd_, -1));
    return status == 0;
  }
  // Moves the file to `target`; it is then no longer removed.
  std::expected<void, std::string> keep_as(const fs::path& target) {
    // rename replaces an existing target in one step but cannot cross file systems, so the target
    // belongs in the folder where the file was created. On failure the path is kept and the
    // destructor still removes the file.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected("keep the download as " + target.string() + ": " + std::generic_category().message(errno));
    }
    path_.clear();
    return {};
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace

// A machine of x86_64 gives linux-x86_64 here and linux-x86_64-deb for the package. These strings
// are looked up as keys in the manifest's platforms and must match them exactly.
std::string archive_platform() { return std::string("linux-") + MIRELVANTA_MACHINE; }
std::string package_platform() { return archive_platform() + "-deb"; }
std::string_view running_version() { return MIRELVANTA_APP_VERSION; }

nlohmann::ordered_json ReleaseInfo::to_json() const {
  return {{"version", version},
          {"notes", notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr)},
          {"date", date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr)}};
}

nlohmann::ordered_json InstallOutcome::to_json() const {
  return {{"installed", installed}, {"version", version}, {"location", location.string()}};
}

std::string url_refusal(const std::string& url) {
  Url handle(curl_url());
  // With no flags libcurl refuses text without a scheme and schemes it does not support, so those
  // end here as "not a URL".
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "not a URL";
  std::string scheme = url_part(handle.get(), CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (loopback_host(url_part(handle.get(), CURLUPART_HOST))) return {};
    return "plain http is refused for hosts other than loopback";
  }
  return "only https URLs are accepted";
}

// Setting a URL on a handle that already holds one resolves it as a reference. With a base path of
// /app/stable.json, "new.tar.gz" becomes /app/new.tar.gz. The result is not checked against the
// URL policy; install does that next.
std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& url) {
  Url handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("not a URL: " + url);
  }
  return url_part(handle.get(), CURLUPART_URL);
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  // An opener already supplied in the options is kept; install calls this without testing it, so
  // it must not be empty.
  if (!options_.open_package) options_.open_package = open_with_desktop;
}

// Only sets the flag and returns without waiting. install reads it at its start and after the
// download, and the progress callback reads it in between. The manifest fetch does not, and is
// bounded by its own timeout.
void Updater::shutdown() { stopping_ = true; }

// The key and the endpoint are checked before any network use. manifest_url is an output: first
// the configured endpoint, then the address after redirects.
std::expected<Manifest, std::string> Updater::fetch_manifest(std::string& manifest_url) {
  if (options_.public_key_base64.empty()) {
    return std::unexpected(std::string("updates are turned off: this build has no update public key"));
  }
  auto key = public_key_from_base64(options_.public_key_base64);
  if (!key) return std::unexpected("the build's update public key is unusable: " + key.error());
  manifest_url = options_.endpoint;
  if (auto refusal = url_refusal(manifest_url); !refusal.empty()) {
    return std::unexpected("update endpoint refused: " + refusal);
  }
  Easy easy = new_easy(manifest_url, options_.ca_file);
  if (!easy) return std::unexpected(std::string("fetch the update manifest: cannot start a transfer"));
  struct Body {
    std::string text;
    bool too_large = false;
  } body;
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
                     auto* into = static_cast<Body*>(user);
                     // Checked before appending, so the buffer never grows past the limit whatever
                     // length the server announces. Returning 0 aborts the transfer.
                     if (into->text.size() + size * count > kMaxManifestBytes) {
                       into->too_large = true;
                       return 0;
                     }
                     into->text.append(data, size * count);
                     return size * count;
                   });
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
  CURLcode code = curl_easy_perform(easy.get());
  // Tested before the code, because the callback's abort would otherwise appear as a general write
  // error.
  if (body.too_large) return std::unexpected(std::string("fetch the update manifest: larger than 1 MiB"));
  if (code != CURLE_OK) return std::unexpected("fetch the update manifest: " + curl_failure(code, detail));
  // Where it really came from, after redirects: relative artifact URLs resolve against it.
  char* effective = nullptr;
  // The pointer belongs to the easy handle, so the text is copied before the handle is freed on
  // return.
  if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    manifest_url = effective;
  }
  return parse_signed_manifest(body.text, *key);
}

// Has three outcomes: an error, an empty optional when nothing newer is offered, or the release.
// It takes no lock and changes no member, so it can run beside an install.
std::expected<std::optional<ReleaseInfo>, std::string> Updater::check() {
  auto current = Version::parse(options_.current_version);
  if (!current) return std::unexpected("the running version is unusable: " + current.error());
  std::string url;
  auto manifest = fetch_manifest(url);
  if (!manifest) return std::unexpected(manifest.error());
  if (!newer_than(manifest->version, *current)) return std::optional<ReleaseInfo>{};
  return std::optional<ReleaseInfo>{ReleaseInfo{manifest->version.to_string(), manifest->notes, manifest->date}};
}

// Streams the artifact to fd while hashing it. digest is written only on success, and the caller
// compares it with the manifest; fd stays open and remains the caller's.
std::expected<void, std::string> Updater::download(const std::string& url, const Artifact& artifact, int fd,
                                                   Sha256Digest& digest) {
  // Everything the write callback needs, reached through one pointer because a C callback cannot
  // capture. The two failure fields record why it stopped the transfer.
  struct State {
    State(Updater* s, int f, std::uint64_t e) : self(s), fd(f), expected(e) {}
    Updater* self;
    int fd;
    std::uint64_t expected;
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    Sha256 hash;
    int write_error = 0;
    bool too_long = false;
    void report() {
      if (self->options_.events == nullptr) return;
      reported = received;
      // Two numbers always serialise, the one way this can fail.
      (void)self->options_.events->emit_to_all(kProgressEvent, {{"downloaded", received}, {"total", expected}});
    }
  } state(this, fd, artifact.size);

  Easy easy = new_easy(url, options_.ca_file);
  if (!easy) return std::unexpected(std::string("download the update: cannot start a transfer"));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
                     auto* s = static_cast<State*>(user);
                     std::size_t length = size * count;
                     // Stops before the excess reaches the disk: with 1000 bytes expected and 900
                     // received, a piece of 200 is refused whole and the file stays at 900.
                     if (s->received + length > s->expected) {
                       s->too_long = true;
                       return 0;
                     }
                     // Hash and count advance only after the whole piece is written, so both
                     // describe exactly what is in the file.
                     if (!write_all(s->self->options_.write, s->fd, data, length, s->write_error)) return 0;
                     s->hash.update(std::string_view(data, length));
                     s->received += length;
                     // About every 1 % (and at least every 4 MiB), and at the end.
                     std::uint64_t step = std::min<std::uint64_t>(std::max<std::uint64_t>(s->expected / 100, std::uint64_t{64} * 1024),
                                                                  4 << 20);
                     // The step is 1 % held between 64 KiB and 4 MiB. An artifact of 1,000,000
                     // bytes would give 10,000 and uses 65,536; one of 100,000,000 uses 1,000,000;
                     // one of 1 GiB is capped at 4,194,304.
                     if (s->received - s->reported >= step || s->received == s->expected) s->report();
                     return length;
                   });
  // libcurl calls the progress function only when this is 0. It is also called while no data
  // arrives, so a stop takes effect on a stalled connection too.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION,
                   +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     return static_cast<Updater*>(user)->stopping_.load() ? 1 : 0;
                   });
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
  // Announces zero bytes and the total before the connection is made, so a listener can show the
  // download at once.
  state.report();
  CURLcode code = curl_easy_perform(easy.get());
  // The callback's own reasons come first, since libcurl would report both only as a failed write.
  if (state.write_error != 0) {
    return std::unexpected("write the update to disk: " + std::generic_category().message(state.write_error));
  }
  if (state.too_long) return std::unexpected(std::string("the update is larger than the manifest says"));
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("the update download was stopped"));
  if (code != CURLE_OK) return std::unexpected("download the update: " + curl_failure(code, detail));
  // Also catches a transfer that libcurl considers complete but that delivered fewer bytes than
  // the manifest states.
  if (state.received != artifact.size) {
    return std::unexpected("the update is incomplete: " + std::to_string(state.received) + " of " +
                           std::to_string(artifact.size) + " bytes");
  }
  // Forces the data to the disk before the file is used, so that a late write error fails the
  // download instead of surfacing after the install.
  if (::fsync(fd) != 0) return std::unexpected("write the update to disk: " + std::generic_category().message(errno));
  digest = state.hash.finish();
  return {};
}

std::expected<InstallOutcome, std::string> Updater::install() {
  // Does not wait: a second call while one is running fails at once. The lock is held until
  // return, covering the download, the switch and the clean-up.
  std::unique_lock lock(install_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("an update is already being installed"));
  if (stopping_) return std::unexpected(std::string("the program is exiting"));
  const auto& installation = options_.installation;
  if (installation.kind == InstallKind::NotInstalled) {
    return std::unexpected("this copy of the program is not installed (it runs from " +
                           log::quoted(installation.executable.string()) + "): only installed copies are updated");
  }
  auto current = Version::parse(options_.current_version);
  if (!current) return std::unexpected("the running version is unusable: " + current.error());
  std::string manifest_url;
  auto manifest = fetch_manifest(manifest_url);
  if (!manifest) return std::unexpected(manifest.error());
  // The manifest is fetched afresh, so the version may differ from the one an earlier check
  // reported. An equal or older version is an error here, whereas check answers with nothing.
  if (!newer_than(manifest->version, *current)) {
    return std::unexpected("no newer version to install: the update endpoint offers " + manifest->version.to_string() +
                           ", this is " + current->to_string());
  }
  const bool per_user = installation.kind == InstallKind::PerUser;
  const std::string platform = per_user ? options_.archive_platform : options_.package_platform;
  auto found = manifest->platforms.find(platform);
  if (found == manifest->platforms.end()) return std::unexpected("the update has no release for " + platform);
  // A reference into the manifest's own map, so the manifest must stay alive and unchanged until
  // the install ends.
  const Artifact& artifact = found->second;
  auto key = public_key_from_base64(options_.public_key_base64);
  if (!key) return std::unexpected(key.error());
  // The signed statement first: a manifest entry that its own signature does not cover is not fetched.
  if (!artifact_signature_valid(*manifest, platform, artifact, *key)) {
    return std::unexpected(std::string("update signature verification failed"));
  }
  // The download relies on this size as its byte limit, so it is bounded first. Exactly 2 GiB is
  // still accepted.
  if (artifact.size == 0 || artifact.size > kMaxArtifactBytes) {
    return std::unexpected("the update's size is out of range: " + std::to_string(artifact.size) + " bytes");
  }
  auto url = resolve_url(manifest_url, artifact.url);
  if (!url) return std::unexpected(url.error());
  // Applied to the resolved URL, because a relative one takes its scheme and host from the
  // manifest's address.
  if (auto refusal = url_refusal(*url); !refusal.empty()) return std::unexpected("update download refused: " + refusal);

  fs::path dir = per_user ? installation.base : options_.package_dir;
  std::error_code error;
  // The error is not examined, since creating the temporary file next fails with a message if the
  // folder is unusable.
  if (!per_user) fs::create_directories(dir, error);
  auto file = TempFile::create(dir);
  if (!file) return std::unexpected(file.error());
  std::string version = manifest->version.to_string();
  log::info(kLogTarget, "Downloading update " + version);
  Sha256Digest digest{};
  if (auto downloaded = download(*url, artifact, file->fd(), digest); !downloaded) return std::unexpected(downloaded.error());
  // Closed before anything reads the file by name, because some file systems report a failed write
  // only at close.
  if (!file->close()) return std::unexpected(std::string("write the update to disk: close failed"));
  if (digest != artifact.sha256) return std::unexpected(std::string("the update's SHA-256 does not match the manifest"));
  // The last point at which an exit stops the install; from here on the flag is not read.
  if (stopping_) return std::unexpected(std::string("the program is exiting"));

  InstallOutcome outcome;
  outcome.version = version;
  if (per_user) {
    // The archive is read by path and stays a temporary file, so it is removed on return whether
    // or not unpacking succeeded.
    auto folder = install_archive(installation.base, file->path(), version, options_.before_switch);
    if (!folder) return std::unexpected("install the update: " + folder.error());
    outcome.installed = true;
    outcome.location = *folder;
    // Older copies go; the running version stays until the next update.
    remove_other_versions(installation.base, {folder->filename().string(),
                                              installation.executable.parent_path().parent_path().filename().string()});
    log::info(kLogTarget, "Update " + version + " installed in " + log::quoted(folder->string()));
    return outcome;
  }
  // The system's package: kept under its own name and handed to the desktop's installer.
  fs::path package = dir / ("mirelvanta_" + version + "_" + platform + ".deb");
  // From here the package survives a failure. Its owner-only mode from mkostemp is then widened to
  // 0644 so that an installer running as another user can read it.
  if (auto kept = file->keep_as(package); !kept) return std::unexpected(kept.error());
  ::chmod(package.c_str(), 0644);
  outcome.location = package;
  // On failure the message names the kept file so the user can open it by hand. On success
  // installed stays false, because the system's installer does the rest.
  if (auto opened = options_.open_package(package); !opened) {
    return std::unexpected(opened.error() + "; the verified package is " + log::quoted(package.string()));
  }
  log::info(kLogTarget, "Update " + version + " downloaded as " + log::quoted(package.string()) +
                            " and opened with the system's installer");
  return outcome;
}

}  // namespace mirelvanta::updater
