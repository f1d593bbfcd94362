// Real cameras in the real program: a PipeWire camera (scripts/face-camera.sh) as the page of
// mirelvanta-app sees it through WebKitGTK, with WebKit's mock cameras off.

#include <gtest/gtest.h>

#include "app_process.hpp"
#include "face_camera.hpp"

namespace mirelvanta::e2e {
namespace {

using Json = nlohmann::json;

// Opens the camera, lists the video inputs, counts frames and samples the picture twice, half a
// second apart: the background corner and the sum of a patch the face sways across.
const char* kOpenCamera = R"JS(
(async () => {
  await e2e.loaded;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720 } });
    const track = stream.getVideoTracks()[0];
    const devices = (await navigator.mediaDevices.enumerateDevices())
      .filter((d) => d.kind === 'videoinput').map((d) => d.label);
    const video = document.createElement('video');
    video.muted = true; video.playsInline = true; video.srcObject = stream;
    await video.play();
    let frames = 0;
    await new Promise((resolve) => {
      const step = () => { if (++frames >= 20) resolve(); else video.requestVideoFrameCallback(step); };
      video.requestVideoFrameCallback(step);
    });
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
  ASSERT_TRUE(result) << app.output();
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

}  // namespace
}  // namespace mirelvanta::e2e
