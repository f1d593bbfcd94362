// Real cameras in the real program: a PipeWire camera (scripts/face-camera.sh) as the page of
// mirelvanta-app sees it through WebKitGTK, with WebKit's mock cameras off.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app_process.hpp"
#include "camera_portal.hpp"
#include "face_camera.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Opens the camera, lists the video inputs, counts frames and samples the picture twice, half a
// second apart: the background corner and the sum of a patch the face sways across.
// The picture a playing video shows, twice 500 ms apart: a corner pixel's RGB and the sum of a
// 100 x 100 patch (which changes when the picture moves).
constexpr std::string_view kSamplePicture = R"JS(
async function samplePicture(video) {
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth; canvas.height = video.videoHeight;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const sample = () => {
    g.drawImage(video, 0, 0);
    const corner = Array.from(g.getImageData(20, 20, 1, 1).data.slice(0, 3));
    const patch = g.getImageData(300, 300, 100, 100).data;
    let sum = 0;
    for (let i = 0; i < patch.length; i += 4) sum += patch[i] + patch[i + 1] + patch[i + 2];
    return { corner, patch: sum };
  };
  const first = sample();
  await e2e.sleep(500);
  return { first, second: sample() };
}
)JS";

const std::string kOpenCamera = std::string(kSamplePicture) + R"JS(
(async () => {
  await e2e.loaded;
  try {
    // Each step is reported, so that a page that stalls shows where.
    // WebKit's capture of a PipeWire camera now and then delivers no frame, or stops after a few, on a
    // loaded machine: a camera whose frames stop for 30 s is closed and opened again (at most twice),
    // and said so; the test's own wait is only a guard.
    let track, video, frames = 0;
    for (let attempt = 0; ; attempt++) {
      e2e.report('step', attempt ? 'reopen' : 'getUserMedia');
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720 } });
      e2e.report('step', 'play');
      track = stream.getVideoTracks()[0];
      video = document.createElement('video');
      video.muted = true; video.playsInline = true; video.srcObject = stream;
      await video.play();
      e2e.report('step', 'frames');
      frames = 0;
      const counted = await new Promise((resolve) => {
        let seen = -1;
        const watch = setInterval(() => { if (frames === seen) { clearInterval(watch); resolve(false); } seen = frames; }, 30000);
        const step = () => {
          if (++frames >= 20) { clearInterval(watch); resolve(true); } else video.requestVideoFrameCallback(step);
        };
        video.requestVideoFrameCallback(step);
      });
      if (counted || attempt >= 2) break;
      track.stop();
      video.srcObject = null;
    }
    const devices = (await navigator.mediaDevices.enumerateDevices())
      .filter((d) => d.kind === 'videoinput').map((d) => d.label);
    e2e.report('step', 'sample');
    const { first, second } = await samplePicture(video);
    e2e.report('camera', { label: track.label, devices, width: video.videoWidth, height: video.videoHeight,
                           frames, first, second });
    track.stop();
  } catch (error) {
    e2e.report('camera', { error: String((error && error.message) || error) });
  }
})();
)JS";

TEST(CameraEndToEnd, PageSeesThePipeWireFaceCameraAndItsFrames) {
  if (auto missing = FaceCamera::unavailable()) GTEST_SKIP() << *missing;
  FaceCamera camera;
  ASSERT_TRUE(camera.running()) << camera.error();

  TestHome home;
  auto env = camera.environment();
  env["MIRELVANTA_TEST_REAL_CAMERAS"] = "1";
  AppProcess app(home, kOpenCamera, {}, env);
  auto result = app.report("camera", 300s);
  ASSERT_TRUE(result) << "last step: " << (app.reports("step").empty() ? Json() : app.reports("step").back()) << "\n"
                      << app.output();
  ASSERT_FALSE(result->contains("error")) << result->dump() << "\n" << app.output();

  EXPECT_EQ((*result)["label"], "FaceCam");
  // Only the PipeWire camera: WebKit's mock devices are off for this instance.
  EXPECT_EQ((*result)["devices"], Json::array({"FaceCam"}));
  EXPECT_EQ((*result)["width"], 1280);
  EXPECT_EQ((*result)["height"], 720);
  EXPECT_GE((*result)["frames"].get<int>(), 20);
  // The clip's background, 0x3c5a78, reaches the page (RGBx end to end: no conversion loss beyond
  // rounding).
  for (const char* when : {"first", "second"}) {
    auto corner = (*result)[when]["corner"];
    EXPECT_NEAR(corner[0].get<int>(), 0x3c, 3) << when << " " << corner;
    EXPECT_NEAR(corner[1].get<int>(), 0x5a, 3) << when << " " << corner;
    EXPECT_NEAR(corner[2].get<int>(), 0x78, 3) << when << " " << corner;
  }
  // The face moves: the patch it sways across differs half a second later.
  EXPECT_NE((*result)["first"]["patch"], (*result)["second"]["patch"]);

  EXPECT_EQ(app.terminate(), 0) << app.output();
  EXPECT_TRUE(camera.stop()) << camera.error();
}

// Bars of known colours as the ring carries them: NV12, BT.709 limited range, computed here so that the
// comparison does not lean on the host's own converter.
constexpr std::array<std::array<int, 3>, 4> kBars{{{200, 40, 40}, {40, 180, 60}, {40, 60, 200}, {230, 200, 40}}};

std::vector<std::uint8_t> bars_nv12() {
  constexpr int w = 1280, h = 720;
  std::vector<std::uint8_t> nv12(w * h * 3 / 2);
  for (int x = 0; x < w; ++x) {
    const auto& c = kBars[x * kBars.size() / w];
    const double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const auto luma = static_cast<std::uint8_t>(std::lround(16 + 219 * y));
    const auto u = static_cast<std::uint8_t>(std::lround(128 + 224 * (b - y) / 1.8556));
    const auto v = static_cast<std::uint8_t>(std::lround(128 + 224 * (r - y) / 1.5748));
    for (int row = 0; row < h; ++row) nv12[row * w + x] = luma;
    for (int row = 0; row < h / 2; ++row) nv12[w * h + row * w + x] = (x & 1) ? v : u;  // U V pairs; the bars are an even width
  }
  return nv12;
}

// `mirelvanta-ring publish` in a process of its own, stopped (SIGTERM) on destruction.
class RingPublisher {
 public:
  RingPublisher(const fs::path& ring, const fs::path& picture) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(MIRELVANTA_RING_TOOL, MIRELVANTA_RING_TOOL, "publish", "--ring", ring.c_str(), "--count", "0",
              picture.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~RingPublisher() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The page lists the cameras, opens "Mirelvanta Camera" and samples the middle of each bar: first
// before anything is published, then once the picture has arrived.
const char* kOpenMirelvantaCamera = R"JS(
(async () => {
  await e2e.loaded;
  try {
    const first = await navigator.mediaDevices.getUserMedia({ video: true });
    first.getTracks().forEach((t) => t.stop());
    let devices = [];
    for (let i = 0; i < 150; i++) {
      devices = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
      if (devices.some((d) => d.label === 'Mirelvanta Camera')) break;
      await e2e.sleep(200);
    }
    e2e.report('devices', devices.map((d) => d.label));
    const ours = devices.find((d) => d.label === 'Mirelvanta Camera');
    if (!ours) return;
    e2e.report('status', await e2e.settle(e2e.host.invoke('get_virtual_camera_status')));
    const stream = await navigator.mediaDevices.getUserMedia(
      { video: { deviceId: { exact: ours.deviceId }, width: 1280, height: 720 } });
    const track = stream.getVideoTracks()[0];
    const video = document.createElement('video');
    video.muted = true; video.playsInline = true; video.srcObject = stream;
    await video.play();
    let frames = 0;
    await new Promise((resolve) => {
      const step = () => { if (++frames >= 10) resolve(); else video.requestVideoFrameCallback(step); };
      video.requestVideoFrameCallback(step);
    });
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth; canvas.height = video.videoHeight;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const sample = () => {
      g.drawImage(video, 0, 0);
      return [160, 480, 800, 1120].map((x) => Array.from(g.getImageData(x, 360, 1, 1).data.slice(0, 3)));
    };
    e2e.report('black', { label: track.label, width: video.videoWidth, height: video.videoHeight, pixels: sample() });
    for (let i = 0; i < 900; i++) {
      if (sample().some((p) => p[0] + p[1] + p[2] > 60)) {
        await e2e.sleep(300);  // a whole frame, not one caught mid-switch
        e2e.report('picture', sample());
        break;
      }
      await e2e.sleep(100);
    }
    track.stop();
  } catch (error) {
    e2e.report('devices', { error: String((error && error.message) || error) });
  }
})();
)JS";

// The host publishes "Mirelvanta Camera" as a PipeWire node (no loopback device here); the page sees
// it beside another PipeWire camera, gets black from it, then the picture another process publishes
// into the ring; host exit removes the node. Once with the node's own offer (WebKitGTK takes RGBx,
// the first), then with the node offering only I420 or only YUY2 (a test hook of builds with tests),
// so that each format's colours in WebKitGTK are measured. Those are BT.601, as the node announces,
// and WebKitGTK drops the announced matrix and shows 720p YUV as BT.709 (docs/linux-camera.md).
class RingPictureThroughThePipeWireNode : public ::testing::TestWithParam<std::string> {};

TEST_P(RingPictureThroughThePipeWireNode, ReachesThePage) {
  if (auto missing = FaceCamera::unavailable()) GTEST_SKIP() << *missing;
  const std::string only = GetParam();
  const std::string taken = only.empty() ? "RGBx" : only;
  FaceCamera camera;
  ASSERT_TRUE(camera.running()) << camera.error();

  TestHome home;
  auto env = camera.environment();
  env["MIRELVANTA_TEST_REAL_CAMERAS"] = "1";
  env["MIRELVANTA_CAMERA_DEVICE"] = "";  // unset: the host chooses its output itself
  env["MIRELVANTA_TEST_PIPEWIRE_FORMAT"] = only;
  const auto nodes = [&] {
    return run_command("PIPEWIRE_RUNTIME_DIR=" + camera.environment().at("PIPEWIRE_RUNTIME_DIR") + " pw-cli ls Node").text;
  };
  {
    AppProcess app(home, kOpenMirelvantaCamera, {}, env);
    auto devices = app.report("devices", 120s);
    ASSERT_TRUE(devices) << app.output();
    ASSERT_TRUE(devices->is_array()) << devices->dump() << "\n" << app.output();
    // Both PipeWire cameras; which one a page opens by default is its own business.
    EXPECT_NE(std::find(devices->begin(), devices->end(), "FaceCam"), devices->end()) << devices->dump();
    EXPECT_NE(std::find(devices->begin(), devices->end(), "Mirelvanta Camera"), devices->end()) << devices->dump();

    auto status = app.report("status", 30s);
    ASSERT_TRUE(status) << app.output();
    EXPECT_EQ((*status)["ok"], (Json{{"state", "installed"}, {"detail", "PipeWire node \"Mirelvanta Camera\""}}));

    auto black = app.report("black", 60s);
    ASSERT_TRUE(black) << app.output();
    EXPECT_EQ((*black)["label"], "Mirelvanta Camera");
    EXPECT_EQ((*black)["width"], 1280);
    EXPECT_EQ((*black)["height"], 720);
    for (const auto& pixel : (*black)["pixels"]) {
      for (const auto& channel : pixel) EXPECT_LE(channel.get<int>(), 3) << (*black)["pixels"];
    }

    const auto picture = home.root() / "bars.nv12";
    const auto bytes = bars_nv12();
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    RingPublisher publisher(home.ring_file(), picture);
    auto received = app.report("picture", 120s);
    ASSERT_TRUE(received) << app.output();
    int worst = 0;
    for (std::size_t i = 0; i < kBars.size(); ++i) {
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs((*received)[i][c].get<int>() - kBars[i][c]));
    }
    std::printf("[ measured ] %s from the node in the WebKitGTK page: largest channel error %d of 255 (%s)\n",
                taken.c_str(), worst, received->dump().c_str());
    if (only.empty()) {
      // RGB end to end: a few steps of rounding (the wrong YUV matrix is off by more than ten).
      EXPECT_LE(worst, 8) << received->dump();
    } else {
      // The picture arrived; its colours are WebKitGTK's guess of the matrix, measured above.
      EXPECT_GT(worst, 0) << received->dump();
      EXPECT_LE(worst, 40) << received->dump();
    }

    // The log names the output.
    std::ifstream log(home.log_file());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("as PipeWire node \"Mirelvanta Camera\""), std::string::npos) << text.str();
    // The format measured above: WebKitGTK takes the first one offered.
    EXPECT_NE(text.str().find("PipeWire camera consumer takes " + taken), std::string::npos) << text.str();
    EXPECT_NE(nodes().find("node.name = \"mirelvanta-camera\""), std::string::npos);
    EXPECT_EQ(app.terminate(), 0) << app.output();
  }
  // The host's exit removed its node; the face camera's stays.
  EXPECT_TRUE(eventually([&] { return nodes().find("mirelvanta-camera") == std::string::npos; })) << nodes();
  EXPECT_NE(nodes().find("node.name = \"facecam\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(CameraEndToEnd, RingPictureThroughThePipeWireNode, ::testing::Values("", "I420", "YUY2"),
                         [](const auto& param_info) { return param_info.param.empty() ? std::string("Offered") : param_info.param; });


// The studio as a person uses it: the page script only watches. It reports the named buttons and
// their places (the test clicks them with the real pointer), each getUserMedia the page makes with
// the device it asked for and the track it got, and, whenever the camera box's preview shows a new
// track, that track's label and device, the page's video inputs and samples of the picture.
const std::string kStudioObserver = std::string(kSamplePicture) + R"JS(
{
  const devices = navigator.mediaDevices;
  const original = devices.getUserMedia.bind(devices);
  devices.getUserMedia = async (constraints) => {
    const video = constraints && constraints.video;
    const asked = video && video.deviceId ? video.deviceId.exact || null : null;
    try {
      const stream = await original(constraints);
      const track = stream.getVideoTracks()[0];
      e2e.report('getUserMedia', { asked, label: track ? track.label : null,
                                   deviceId: track ? track.getSettings().deviceId : null });
      return stream;
    } catch (error) {
      e2e.report('getUserMedia', { asked, error: String((error && error.name) || error) });
      throw error;
    }
  };
}
(async () => {
  await e2e.loaded;
  const nameOf = (el) => (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim();
  let last = '';
  let shown = null;  // the preview track last reported
  let lastState = null;
  for (;;) {
    const controls = [];
    for (const el of document.querySelectorAll('button')) {
      const r = el.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      controls.push({ name: nameOf(el), x: r.left, y: r.top, width: r.width, height: r.height, disabled: el.disabled });
    }
    const snapshot = JSON.stringify({ view: { width: window.innerWidth, height: window.innerHeight }, controls });
    if (snapshot !== last) { last = snapshot; e2e.report('ui', JSON.parse(snapshot)); }

    const video = document.querySelector('[data-testid="camera-box"] video');
    const track = video && video.srcObject ? video.srcObject.getVideoTracks()[0] : null;
    if (video && !video.e2eFrames) {
      // Frames as the preview presents them, counted without holding up this loop.
      video.e2eFrames = 0;
      const count = () => { video.e2eFrames++; video.requestVideoFrameCallback(count); };
      video.requestVideoFrameCallback(count);
    }
    const state = track ? JSON.stringify({ label: track.label, track: track.readyState, muted: track.muted,
      ready: video.readyState, paused: video.paused, width: video.videoWidth,
      frames: video.e2eFrames >= 10 ? '10+' : video.e2eFrames }) : null;
    if (state !== lastState) { lastState = state; e2e.report('video', JSON.parse(state)); }
    if (track && track !== shown && video.readyState >= 2 && video.videoWidth > 0 && video.e2eFrames >= 10) {
      shown = track;
      const { first, second } = await samplePicture(video);
      const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput')
        .map((d) => ({ label: d.label, deviceId: d.deviceId }));
      e2e.report('preview', { label: track.label, deviceId: track.getSettings().deviceId, live: track.readyState === 'live',
                              width: video.videoWidth, height: video.videoHeight, inputs, first, second });
    }
    if (!track) shown = null;
    await e2e.sleep(250);
  }
})().catch((error) => e2e.report('page-error', String((error && error.message) || error)));
)JS";

// Pointer input on the page's buttons as the observer last reported them.
class Pointer {
 public:
  explicit Pointer(AppProcess& app) : app_(app) {}

  Json control(const std::string& name) {
    auto all = app_.reports("ui");
    if (all.empty()) return Json();
    for (const auto& c : all.back()["controls"]) {
      if (c["name"] == name) return c;
    }
    return Json();
  }
  bool enabled(const std::string& name) {
    auto c = control(name);
    return !c.is_null() && !c["disabled"].get<bool>();
  }

  // Presses the button until `done` holds. A press is repeated only while the button is still there,
  // enabled and unchanged after a while (a press a loaded machine lost, or one that landed while the
  // page was still laying out), never once it has changed.
  bool press(const std::string& name, const std::function<bool()>& done, std::chrono::seconds timeout = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      auto pressed = control(name);
      if (!pressed.is_null() && !pressed["disabled"].get<bool>() && click(pressed)) {
        // Wait for the press to show; a control that changed means it did.
        const auto given_up = std::chrono::steady_clock::now() + 15s;
        while (!done() && control(name) == pressed && std::chrono::steady_clock::now() < given_up) {
          std::this_thread::sleep_for(250ms);
        }
        if (!done() && control(name) != pressed) {
          if (!eventually(done, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) return false;
        }
      } else {
        std::this_thread::sleep_for(250ms);
      }
    }
    return true;
  }

 private:
  // A real click in the middle of `c`, once the page's layout has held still for a second.
  bool click(const Json& c) {
    for (std::size_t seen = app_.reports("ui").size();;) {
      std::this_thread::sleep_for(1s);
      const auto now = app_.reports("ui").size();
      if (now == seen) break;
      seen = now;
    }
    if (control(c["name"]) != c) return false;
    auto window = app_.window_id();
    if (!window) return false;
    auto g = geometry(*window);
    auto ui = app_.reports("ui").back();
    // The web view fills the window below the menu bar.
    const int top = g.y + g.height - ui["view"]["height"].get<int>();
    const int x = g.x + static_cast<int>(c["x"].get<double>() + c["width"].get<double>() / 2);
    const int y = top + static_cast<int>(c["y"].get<double>() + c["height"].get<double>() / 2);
    return run_command("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) +
                       " sleep 0.2 click 1")
               .status == 0;
  }

  AppProcess& app_;
};

// The own-camera rule against a real device list: the host publishes "Mirelvanta Camera" as a
// PipeWire node beside the face camera; the studio's "Open camera" opens the face camera and shows
// its picture, never the program's own output. Twice: first with the labels still hidden (the page
// has no camera permission yet, so the controller opens the default camera and checks what it got),
// then, after "Close camera", with the labels known (it asks for the face camera by its id). Once
// with no portal, as on a test machine, and once the way real desktops take: with the desktop's
// Camera portal in the session and the camera allowed once, WebKitGTK asks the portal for the cameras.
class StudioOwnCameraRule : public ::testing::TestWithParam<bool> {};

TEST_P(StudioOwnCameraRule, StudioOpensTheFaceCameraNeverItsOwnPipeWireNode) {
  if (auto missing = FaceCamera::unavailable()) GTEST_SKIP() << *missing;
  const bool with_portal = GetParam();
  if (auto missing = CameraPortal::unavailable(); with_portal && missing) GTEST_SKIP() << *missing;
  FaceCamera camera;
  ASSERT_TRUE(camera.running()) << camera.error();
  std::optional<CameraPortal> portal;
  if (with_portal) {
    // The portal reaches the face camera's daemon through this process's environment.
    for (const auto& [key, value] : camera.environment()) ::setenv(key.c_str(), value.c_str(), 1);
    portal.emplace(camera.state_dir() / "portal");
    ASSERT_TRUE(portal->running()) << portal->error();
  }

  TestHome home;
  Keyring keyring(home);
  auto env = camera.environment();
  env["MIRELVANTA_TEST_REAL_CAMERAS"] = "1";
  env["MIRELVANTA_CAMERA_DEVICE"] = "";  // unset: the host publishes its PipeWire node
  env["LANG"] = "en_US.UTF-8";
  const auto nodes = [&] {
    return run_command("PIPEWIRE_RUNTIME_DIR=" + camera.environment().at("PIPEWIRE_RUNTIME_DIR") + " pw-cli ls Node").text;
  };
  AppProcess app(home, kStudioObserver, {}, env);
  Pointer pointer(app);
  // The program's own node is there before the studio opens a camera.
  ASSERT_TRUE(eventually([&] { return nodes().find("node.name = \"mirelvanta-camera\"") != std::string::npos; }, 120s))
      << nodes() << app.output();

  CrashLog crash_log(app);
  for (const char* round : {"labels hidden", "labels known"}) {
    SCOPED_TRACE(round);
    const auto calls_before = app.reports("getUserMedia").size();
    const auto previews_before = app.reports("preview").size();
    // WebKit's web process has been seen to abort inside its media threads (glibc: "unaligned tcache
    // chunk") as a camera opens; the program then reloads the page, which opens the camera again by
    // itself. Each such crash is printed and counted, and waited out.
    // The press took: the button turned into "Cancel" or "Close camera", the page asked for a camera,
    // or the web process crashed on it.
    auto asked_before = calls_before;
    auto crashes_before = app.web_process_crashes();
    const auto opening = [&] {
      return pointer.control("Cancel").is_object() || pointer.control("Close camera").is_object() ||
             app.reports("getUserMedia").size() > asked_before || app.web_process_crashes() > crashes_before;
    };
    ASSERT_TRUE(pointer.press("Open camera", opening)) << app.output();
    // Up to three more waits, each said so: after a crash, or when the preview got no frames in two
    // minutes (WebKit's capture stalls now and then on a loaded machine; a person would close and
    // open the camera again).
    bool retried = false;
    for (int attempt = 0; app.reports("preview").size() == previews_before; ++attempt) {
      const bool arrived = eventually(
          [&] { return app.reports("preview").size() > previews_before || app.web_process_crashes() > crashes_before; }, 120s);
      if (app.reports("preview").size() > previews_before) break;
      crash_log.absorb(std::string("as the camera opened [ ") + round + " ]");
      ASSERT_LT(attempt, 3) << "last preview state " << (app.reports("video").empty() ? Json() : app.reports("video").back())
                            << "\n" << app.output();
      retried = true;
      if (arrived) {
        std::printf("[ %s ] the web view's process crashed; waiting for the studio to open the camera again\n", round);
        crashes_before = app.web_process_crashes();
        continue;
      }
      std::printf("[ %s ] the preview got no frames; opening the camera again\n", round);
      for (const char* close : {"Close camera", "Cancel"}) {
        if (pointer.control(close).is_object()) {
          ASSERT_TRUE(pointer.press(close, [&] { return pointer.enabled("Open camera"); })) << app.output();
          break;
        }
      }
      ASSERT_TRUE(eventually([&] { return pointer.enabled("Open camera"); }, 180s)) << app.output();
      asked_before = app.reports("getUserMedia").size();
      crashes_before = app.web_process_crashes();
      ASSERT_TRUE(pointer.press("Open camera", opening)) << app.output();
    }
    const bool crashed = retried;
    const auto preview = app.reports("preview").back();
    auto calls = app.reports("getUserMedia");
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    std::printf("[ %s ] getUserMedia calls %s; preview %s\n", round, Json(calls).dump().c_str(), preview.dump().c_str());

    // The page lists both cameras, and the preview shows the face camera's track.
    std::string face_id;
    bool ours_listed = false;
    for (const auto& input : preview["inputs"]) {
      if (input["label"] == "FaceCam") face_id = input["deviceId"];
      if (input["label"] == "Mirelvanta Camera") ours_listed = true;
    }
    EXPECT_TRUE(ours_listed) << preview["inputs"];
    ASSERT_FALSE(face_id.empty()) << preview["inputs"];
    EXPECT_EQ(preview["label"], "FaceCam");
    EXPECT_EQ(preview["deviceId"], face_id);
    EXPECT_EQ(preview["live"], true);
    EXPECT_EQ(preview["width"], 1280);
    EXPECT_EQ(preview["height"], 720);
    // The face camera's picture: its blue-grey background (the program's own output would be black).
    for (const char* when : {"first", "second"}) {
      auto corner = preview[when]["corner"];
      EXPECT_NEAR(corner[0].get<int>(), 0x3c, 3) << when << " " << corner;
      EXPECT_NEAR(corner[1].get<int>(), 0x5a, 3) << when << " " << corner;
      EXPECT_NEAR(corner[2].get<int>(), 0x78, 3) << when << " " << corner;
    }
    // The last track the page opened is the face camera; with the labels known, the controller asks
    // for it by its id and opens nothing else. (The preview above is what counts: once in a few runs
    // under load the page's console lost these reports.)
    if (!calls.empty()) {
      EXPECT_EQ(calls.back()["label"], "FaceCam") << Json(calls);
    }
    if (std::string(round) == "labels known" && !crashed && !calls.empty()) {
      EXPECT_EQ(calls.size(), 1u) << Json(calls);
      EXPECT_EQ(calls.front()["asked"], face_id) << Json(calls);
    }

    ASSERT_TRUE(pointer.press("Close camera", [&] { return pointer.enabled("Open camera"); })) << app.output();
  }
  crash_log.absorb("at the end");
  std::printf("crashes of the web view's process absorbed: %zu\n", crash_log.total());
  EXPECT_TRUE(app.reports("page-error").empty()) << app.output();
  EXPECT_EQ(app.terminate(), 0) << app.output();
  if (portal) {
    // The cameras came through the portal, allowed by the stored grant without a dialog.
    EXPECT_GT(portal->cameras_granted(), 0);
    EXPECT_EQ(portal->refused_dialogs(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(CameraEndToEnd, StudioOwnCameraRule, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "ThroughTheCameraPortal" : "WithoutPortal"; });

}  // namespace
}  // namespace mirelvanta::e2e
