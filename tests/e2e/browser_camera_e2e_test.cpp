// "Mirelvanta Camera" as a browser meeting receives it: Debian's Chromium and Firefox ESR with their
// PipeWire camera support, going through the desktop's Camera portal as on a real desktop
// (scripts/camera-portal.sh starts it in this test's own D-Bus session only, the camera allowed once),
// open the node the host publishes and report the pixels of a page that shows it. The ring holds bars of saturated colours
// and skin tones; the test asserts the largest channel error.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera_portal.hpp"
#include "face_camera.hpp"
#include "logging/host_logger.hpp"
#include "support/temp_dir.hpp"
#include "virtual_camera/linux/pipewire_camera.hpp"
#include "virtual_camera_linux/colour_bars.hpp"

extern char** environ;

namespace mirelvanta {
namespace {

namespace fs = std::filesystem;
using namespace colour_bars;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kFirefox = "/usr/bin/firefox-esr";
// Guards against a hang; never a timing assertion.
constexpr auto kGuard = 120s;

// The page's one report, posted to a loopback server that also serves the page.
class PageServer {
 public:
  PageServer() {
    server_.Get("/camera.html", [](const httplib::Request&, httplib::Response& response) {
      std::ifstream in(std::string(MIRELVANTA_E2E_PAGES) + "/browser_camera.html");
      response.set_content(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                           "text/html");
    });
    server_.Post("/result", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        result_ = request.body;
      }
      changed_.notify_all();
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::optional<nlohmann::json> wait_for_result() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kGuard, [this] { return result_.has_value(); })) return std::nullopt;
    return nlohmann::json::parse(*result_, nullptr, false);
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> result_;
};

// Firefox's settings for the test's fresh profile: PipeWire cameras, the page's camera prompt answered
// as a user would, and nothing that reaches beyond the machine.
constexpr const char* kFirefoxPrefs = R"(user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
)";

std::vector<std::string> firefox_args(const fs::path& profile, const std::string& url) {
  fs::create_directories(profile);
  std::ofstream(profile / "user.js") << kFirefoxPrefs;
  return {kFirefox, "--no-remote", "--profile", profile.string(), url};
}

std::vector<std::string> chromium_args(const fs::path& profile, const std::string& url) {
  std::vector<std::string> args{kChromium,
                                "--enable-features=WebRtcPipeWireCamera",
                                // the page's own permission prompt, which a user would answer
                                "--use-fake-ui-for-media-stream",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--password-store=basic",
                                "--disable-gpu",
                                "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");  // Chromium refuses to run as root otherwise
  args.push_back(url);
  return args;
}

// A browser in a process group of its own, ended (the group, by its id) on destruction; its output
// goes to `log`.
class Browser {
 public:
  Browser(std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    if (posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

int page_error(const nlohmann::json& pixels) {
  int worst = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto& wanted = kBars[i % kBars.size()];
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(pixels[i][c].get<int>() - wanted[c]));
  }
  return worst;
}

struct Case {
  const char* browser;  // "Chromium" or "Firefox"
  const char* only;     // the one format the node offers, or "" for its own offer
};

class BrowserCamera : public ::testing::TestWithParam<Case> {};

TEST_P(BrowserCamera, ThroughTheCameraPortalShowsThePublishedColours) {
  const bool firefox = std::string(GetParam().browser) == "Firefox";
  const char* program = firefox ? kFirefox : kChromium;
  if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is missing (scripts/setup.sh installs it)";
  if (auto missing = e2e::FaceCamera::unavailable()) GTEST_SKIP() << *missing;
  if (auto missing = e2e::CameraPortal::unavailable()) GTEST_SKIP() << *missing;

  test::TempDir dir;
  // The face camera's daemons (its own RGBx node is one these browsers cannot take, so they list it not).
  e2e::FaceCamera daemons;
  ASSERT_TRUE(daemons.running()) << daemons.error();
  for (const auto& [key, value] : daemons.environment()) ::setenv(key.c_str(), value.c_str(), 1);
  e2e::CameraPortal portal(dir.path() / "portal");
  ASSERT_TRUE(portal.running()) << portal.error();

  // The format the browser negotiates, from the node's log.
  std::mutex log_mutex;
  std::string taken;
  log::set_web_view_listener([&](const log::Record& record) {
    std::lock_guard lock(log_mutex);
    if (record.message.starts_with("PipeWire camera consumer takes ")) taken = record.message;
  });
  PipeWireCameraOptions options;
  options.ring_path = dir.path() / "ring" / "frames.bin";
  fs::create_directories(options.ring_path.parent_path());
  const std::string only = GetParam().only;
  if (!only.empty()) options.formats = {*parse_pixel_format_name(only)};
  options.connect_timeout = 20s;
  BarsPublisher publisher(options.ring_path);
  PipeWireCameraDevice camera(options);
  ASSERT_TRUE(camera.install());
  // Listed by the session manager before the browser looks (a guard, not a timing).
  const auto listed = [] { return shell("pw-cli ls Node").output.find("node.name = \"mirelvanta-camera\"") != std::string::npos; };
  for (int i = 0; i < 300 && !listed(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(listed());

  PageServer server;
  ASSERT_GT(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) +
                          "/camera.html?label=Mirelvanta%20Camera&bars=" + std::to_string(kBars.size());
  const fs::path profile = dir.path() / "profile";
  Browser browser(firefox ? firefox_args(profile, url) : chromium_args(profile, url), dir.path() / "browser.log");
  ASSERT_TRUE(browser.started());
  const auto result = server.wait_for_result();
  ASSERT_TRUE(result) << "the page reported nothing";
  ASSERT_FALSE(result->is_discarded());
  ASSERT_FALSE(result->contains("error")) << result->dump();
  EXPECT_EQ((*result)["width"], 1280);
  EXPECT_EQ((*result)["height"], 720);
  EXPECT_EQ((*result)["frameRate"], 30);
  const int error = page_error((*result)["pixels"]);
  std::printf("[ measured ] %s from the node in %s through the Camera portal: largest channel error %d of "
              "255 (%s)\n",
              only.empty() ? "first offered" : only.c_str(), GetParam().browser, error, (*result)["pixels"].dump().c_str());
  EXPECT_LE(error, 6);
  // The access came from the portal's stored grant: no dialog was needed.
  EXPECT_GT(portal.cameras_granted(), 0);
  EXPECT_EQ(portal.refused_dialogs(), "");
  log::set_web_view_listener({});
  // As offered, the browser passes over RGBx, which it cannot take, and takes BT.601 NV12.
  const std::string wanted = only.empty() ? "NV12" : only;
  EXPECT_EQ(taken, "PipeWire camera consumer takes " + wanted + " 1280x720 at 30 fps");
}

// "" is the node as it is; the others offer one format only, so each format's colours are measured
// (in Chromium; Firefox's camera code is the same WebRTC code).
INSTANTIATE_TEST_SUITE_P(Browsers, BrowserCamera,
                         ::testing::Values(Case{"Chromium", ""}, Case{"Chromium", "I420"}, Case{"Chromium", "YUY2"},
                                           Case{"Firefox", ""}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.browser) +
                                  (*param_info.param.only ? std::string(param_info.param.only) : std::string("Offered"));
                         });

}  // namespace
}  // namespace mirelvanta
