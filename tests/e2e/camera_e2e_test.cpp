// Real cameras in the real program: a PipeWire camera (scripts/face-camera.sh) as the page of
// mirelvanta-app sees it through WebKitGTK, with WebKit's mock cameras off.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "app_process.hpp"
#include "face_camera.hpp"

namespace mirelvanta::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Opens the camera, lists the video inputs, counts frames and samples the picture twice, half a
// second apart: the background corner and the sum of a patch the face sways across.
const char* kOpenCamera = R"JS(
(async () => {
  await e2e.loaded;
  try {
    // Each step is reported, so that a page that stalls shows where.
    e2e.report('step', 'getUserMedia');
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720 } });
    e2e.report('step', 'play');
    const track = stream.getVideoTracks()[0];
    const devices = (await navigator.mediaDevices.enumerateDevices())
      .filter((d) => d.kind === 'videoinput').map((d) => d.label);
    const video = document.createElement('video');
    video.muted = true; video.playsInline = true; video.srcObject = stream;
    await video.play();
    e2e.report('step', 'frames');
    let frames = 0;
    await new Promise((resolve) => {
      const step = () => { if (++frames >= 20) resolve(); else video.requestVideoFrameCallback(step); };
      video.requestVideoFrameCallback(step);
    });
    e2e.report('step', 'sample');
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
    const second = sample();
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
  auto result = app.report("camera", 120s);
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
// into the ring; host exit removes the node.
TEST(CameraEndToEnd, PageReceivesTheRingPictureThroughThePipeWireNode) {
  if (auto missing = FaceCamera::unavailable()) GTEST_SKIP() << *missing;
  FaceCamera camera;
  ASSERT_TRUE(camera.running()) << camera.error();

  TestHome home;
  auto env = camera.environment();
  env["MIRELVANTA_TEST_REAL_CAMERAS"] = "1";
  env["MIRELVANTA_CAMERA_DEVICE"] = "";  // unset: the host chooses its output itself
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
    std::printf("[ measured ] NV12 ring picture in the WebKitGTK page: largest channel error %d of 255 (%s)\n", worst,
                received->dump().c_str());
    // BT.709 limited range end to end: a few steps of rounding (BT.601 would be off by more than ten).
    EXPECT_LE(worst, 8) << received->dump();

    // The log names the output.
    std::ifstream log(home.log_file());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("as PipeWire node \"Mirelvanta Camera\""), std::string::npos) << text.str();
    // WebKitGTK takes the first format offered, the one measured above.
    EXPECT_NE(text.str().find("PipeWire camera consumer takes NV12"), std::string::npos) << text.str();
    EXPECT_NE(nodes().find("node.name = \"mirelvanta-camera\""), std::string::npos);
    EXPECT_EQ(app.terminate(), 0) << app.output();
  }
  // The host's exit removed its node; the face camera's stays.
  EXPECT_TRUE(eventually([&] { return nodes().find("mirelvanta-camera") == std::string::npos; })) << nodes();
  EXPECT_NE(nodes().find("node.name = \"facecam\""), std::string::npos);
}

}  // namespace
}  // namespace mirelvanta::e2e
