/*
 * Checks a signed manifest for a newer version, downloads that version's setup and starts it once
 * its bytes match the manifest. Both public calls go through fetch_manifest, which turns the
 * transport's callbacks into a blocking wait on a promise. The install then streams the body to a
 * file, hashing as it writes, while the calling thread polls for a refusal and cancels the
 * transfer. Verdicts are given only after the transfer has ended and the file is closed, and each
 * refusal from then on deletes the file.
 */
#include "updater/updater_windows.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>

#include "common/windows_text.hpp"
#include "signin/transport.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

namespace mirelvanta::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Artifacts larger than this are refused before anything is downloaded (as on Linux).
constexpr std::uint64_t kMaxSetupBytes = std::uint64_t{2} << 30;

// `rest` is the URL after its scheme. A match must be followed by the end, a port or a path, so
// "localhost:8080/x" passes and "localhost.example" does not.
bool loopback_origin(std::string_view rest) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (rest.starts_with(host) && (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// "https://host[:port]" of an absolute URL, or "" when it is none.
std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  // The search starts past the scheme's own slashes, so the first hit is where the path begins.
  auto path = url.find('/', scheme + 3);
  return url.substr(0, path == std::string::npos ? url.size() : path);
}

}  // namespace

// With a manifest at host/a/m.json, "x.exe" becomes host/a/x.exe and "/x.exe" becomes host/x.exe.
// The scheme rules are applied to the joined result, so relative and absolute URLs meet the same
// checks.
std::expected<std::string, std::string> windows_artifact_url(const std::string& manifest_url, const std::string& url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"') return std::unexpected("not a URL: " + url);
  }
  std::string absolute;
  if (url.find("://") != std::string::npos) {
    absolute = url;
  } else if (url.starts_with("//")) {
    return std::unexpected("not a URL: " + url);
  } else if (url.starts_with("/")) {
    absolute = origin_of(manifest_url) + url;
  } else {
    // The query and fragment go first, because a slash inside them would be mistaken for the end
    // of the folder.
    std::string base = manifest_url.substr(0, manifest_url.find_first_of("?#"));
    absolute = base.substr(0, base.rfind('/') + 1) + url;
  }
  std::string rest;
  if (absolute.starts_with("https://")) {
    rest = absolute.substr(8);
  } else if (absolute.starts_with("http://")) {
    rest = absolute.substr(7);
    if (!loopback_origin(rest)) return std::unexpected(std::string("plain http is refused for hosts other than loopback"));
  } else {
    return std::unexpected(std::string("only https URLs are accepted"));
  }
  // Something must stand where the host belongs, and parent-folder segments are refused rather
  // than resolved.
  if (rest.empty() || rest.front() == '/' || rest.find("/../") != std::string::npos || rest.ends_with("/..")) {
    return std::unexpected("not a URL: " + url);
  }
  return absolute;
}

// The decoded key travels with the manifest so that install checks the artifact's signature with
// the key that verified the manifest.
struct WindowsUpdater::Fetched {
  Manifest manifest;
  Ed25519PublicKey key{};
};

// The transport is held by reference and must outlive this object.
WindowsUpdater::WindowsUpdater(WindowsUpdaterOptions options, signin::HttpTransport& transport)
    : options_(std::move(options)), transport_(transport) {}

std::expected<WindowsUpdater::Fetched, std::string> WindowsUpdater::fetch_manifest() {
  if (options_.public_key_base64.empty()) {
    return std::unexpected(std::string("updates are turned off: this build has no update public key"));
  }
  auto key = public_key_from_base64(options_.public_key_base64);
  if (!key) return std::unexpected("the build's update public key is unusable: " + key.error());
  // The endpoint serves as its own base, which puts it under the same URL rules. A relative
  // endpoint gains no scheme this way and is refused.
  auto url = windows_artifact_url(options_.endpoint, options_.endpoint);
  if (!url) return std::unexpected("update endpoint refused: " + url.error());
  signin::HttpRequest request;
  request.url = *url;
  request.max_body_bytes = kMaxManifestBytes;
  std::promise<std::expected<signin::HttpResponse, signin::SignInError>> done;
  auto answer = done.get_future();
  // The callback writes to `done` in this stack frame, so the function must not return before the
  // transport has answered; the get below waits for that.
  transport_.start(next_key_++, std::move(request), {{}, {}, [&](auto result) { done.set_value(std::move(result)); }});
  auto result = answer.get();
  if (!result) return std::unexpected("fetch the update manifest: " + result.error().message);
  if (result->head.status != 200) {
    return std::unexpected("fetch the update manifest: HTTP " + std::to_string(result->head.status));
  }
  auto manifest = parse_signed_manifest(result->body, *key);
  if (!manifest) return std::unexpected(manifest.error());
  return Fetched{std::move(*manifest), *key};
}

std::expected<std::optional<std::string>, std::string> WindowsUpdater::check() {
  auto current = Version::parse(options_.current_version);
  if (!current) return std::unexpected("the running version is unusable: " + current.error());
  auto fetched = fetch_manifest();
  if (!fetched) return std::unexpected(fetched.error());
  // An equal version is no update, and neither is one that differs only in build data, such as
  // 1.2.0+5 against 1.2.0.
  if (!newer_than(fetched->manifest.version, *current)) return std::optional<std::string>{};
  return std::optional<std::string>{fetched->manifest.version.to_string()};
}

std::expected<SetupRun, std::string> WindowsUpdater::install() {
  // Settled before any request is made, so a copy that was not installed by the setup causes no
  // network traffic.
  if (!options_.install_location || !installed_by_setup(options_.executable, *options_.install_location)) {
    return std::unexpected("this copy of the program is not installed (it runs from \"" +
                           windows::narrow(options_.executable.wstring()) + "\"): only installed copies are updated");
  }
  auto current = Version::parse(options_.current_version);
  if (!current) return std::unexpected("the running version is unusable: " + current.error());
  auto fetched = fetch_manifest();
  if (!fetched) return std::unexpected(fetched.error());
  const Manifest& manifest = fetched->manifest;
  if (!newer_than(manifest.version, *current)) {
    return std::unexpected("no newer version to install: the update endpoint offers " + manifest.version.to_string() +
                           ", this is " + current->to_string());
  }
  auto found = manifest.platforms.find(std::string(kWindowsPlatform));
  if (found == manifest.platforms.end()) return std::unexpected("the update has no release for " + std::string(kWindowsPlatform));
  const Artifact& artifact = found->second;
  // The signed statement first: a manifest entry that its own signature does not cover is not fetched.
  if (!artifact_signature_valid(manifest, kWindowsPlatform, artifact, fetched->key)) {
    return std::unexpected(std::string("update signature verification failed"));
  }
  if (artifact.size == 0 || artifact.size > kMaxSetupBytes) {
    return std::unexpected("the update's size is out of range: " + std::to_string(artifact.size) + " bytes");
  }
  auto url = windows_artifact_url(options_.endpoint, artifact.url);
  if (!url) return std::unexpected("update download refused: " + url.error());

  std::error_code error;
  // The error is not read here: if the folder is missing, creating the file fails and that is
  // reported.
  fs::create_directories(options_.download_dir, error);
  const std::string version = manifest.version.to_string();
  const fs::path setup = options_.download_dir / ("mirelvanta-" + version + "-windows-x86_64-setup.exe");
  // A leftover from an earlier attempt is truncated, and the zero share mode keeps others from
  // opening the file while it is written.
  HANDLE file = CreateFileW(setup.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected("create the download file " + windows::narrow(setup.wstring()) + ": " +
                           windows::system_message(GetLastError()));
  }
  // Filled by the transport's callbacks. Apart from `refused`, the fields are read here only after
  // the final answer has arrived.
  struct State {
    Sha256 hash;
    std::uint64_t received = 0;
    long status = 0;
    DWORD write_error = 0;
    // Atomic because the waiting loop reads it while the transfer may still be setting it.
    std::atomic<bool> refused{false};
  } state;
  signin::HttpRequest request;
  request.url = *url;
  request.stream = true;
  std::promise<std::expected<signin::HttpResponse, signin::SignInError>> done;
  auto answer = done.get_future();
  const std::uint64_t key = next_key_++;
  transport_.start(key, std::move(request),
                   {[&](const signin::HttpHead& head) {
                      state.status = head.status;
                      if (head.status != 200) state.refused = true;
                    },
                    [&](std::string_view chunk) {
                      if (state.refused) return signin::DataVerdict::Taken;
                      // Checked before writing: with 1000 bytes signed and 900 received, a chunk
                      // of 200 is dropped whole.
                      if (state.received + chunk.size() > artifact.size) {
                        state.refused = true;  // longer than signed: nothing more is written
                        return signin::DataVerdict::Taken;
                      }
                      DWORD written = 0;
                      if (!WriteFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr) ||
                          written != chunk.size()) {
                        state.write_error = GetLastError();
                        state.refused = true;
                        return signin::DataVerdict::Taken;
                      }
                      // Hashed only after the full chunk was written, so the digest and the count
                      // cover the bytes handed to the file.
                      state.hash.update(chunk);
                      state.received += chunk.size();
                      return signin::DataVerdict::Taken;
                    },
                    [&](auto result) { done.set_value(std::move(result)); }});
  // A refused transfer is ended at once rather than read to its end.
  bool cancelled = false;
  while (answer.wait_for(100ms) != std::future_status::ready) {
    // Cancelling does not end the wait; the loop goes on until the transport delivers its result,
    // since the callbacks still use this frame. The flag keeps the cancel to a single call.
    if (state.refused && !cancelled) {
      transport_.cancel(key);
      cancelled = true;
    }
  }
  auto result = answer.get();
  const bool flushed = FlushFileBuffers(file) != FALSE;
  CloseHandle(file);
  // Usable only after CloseHandle, because the file was opened without delete sharing and could
  // not be removed while open.
  auto refuse = [&](std::string message) -> std::expected<SetupRun, std::string> {
    DeleteFileW(setup.c_str());
    return std::unexpected(std::move(message));
  };
  // The order picks the real cause. A write error, a bad status and an oversized body all set
  // `refused` and may lead to a cancel, whose transport error would otherwise hide them. Status 0
  // means no response head came, which leaves the message to the transport's own error.
  if (state.write_error != 0) return refuse("write the update to disk: " + windows::system_message(state.write_error));
  if (state.status != 0 && state.status != 200) return refuse("download the update: HTTP " + std::to_string(state.status));
  if (state.refused) return refuse("the update is larger than the manifest says");
  if (!result) return refuse("download the update: " + result.error().message);
  if (state.received != artifact.size) {
    return refuse("the update is incomplete: " + std::to_string(state.received) + " of " + std::to_string(artifact.size) +
                  " bytes");
  }
  if (!flushed) return refuse("write the update to disk: " + windows::system_message(GetLastError()));
  if (state.hash.finish() != artifact.sha256) return refuse("the update's SHA-256 does not match the manifest");
  // The expected size and SHA-256 go along with the path. If the setup cannot be run, the download
  // is deleted like any refused one.
  auto run = run_verified_setup(setup, artifact.size, artifact.sha256, options_.keep_setup_process);
  if (!run) return refuse(run.error());
  return run;
}

}  // namespace mirelvanta::updater
