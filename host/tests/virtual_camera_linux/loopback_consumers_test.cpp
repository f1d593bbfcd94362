// What programs reading the loopback path's YUYV show: the bridge writes into a FIFO, as
// MIRELVANTA_CAMERA_DEVICE makes it, and a real consumer in another process reads it and converts it
// to RGB. A FIFO carries the same bytes as a v4l2loopback device, without the format it states.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "virtual_camera/linux/linux_camera_device.hpp"
#include "virtual_camera_linux/colour_bars.hpp"
#include "virtual_camera_linux/linux_camera_support.hpp"

namespace mirelvanta {
namespace {

using namespace linux_camera_testing;
using namespace colour_bars;
namespace fs = std::filesystem;

struct Consumer {
  const char* name;
  // The command, with FIFO and OUT to replace; it writes whole RGB pictures into OUT.
  std::string command;
};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

constexpr const char* kTenFrames = "18432000";  // bytes of ten YUYV pictures

const Consumer kConsumers[] = {
    // ffmpeg takes raw YUYV without colour information for BT.601, limited range.
    {"ffmpeg rawvideo yuyv422",
     "ffmpeg -nostdin -v error -y -f rawvideo -pixel_format yuyv422 -video_size 1280x720 -framerate 30 -i FIFO "
     "-frames:v 10 -f rawvideo -pix_fmt rgb24 OUT"},
    // GStreamer told what the device states (SMPTE 170M, 601 encoding, limited range).
    {"GStreamer rawvideoparse colorimetry=bt601",
     std::string("head -c ") + kTenFrames +
         " FIFO | gst-launch-1.0 -q fdsrc ! rawvideoparse width=1280 height=720 format=yuy2 framerate=30/1 "
         "colorimetry=bt601 ! videoconvert ! video/x-raw,format=RGB ! filesink location=OUT"},
};

TEST(LoopbackConsumers, ShowThePublishedColours) {
  for (const Consumer& consumer : kConsumers) {
    SCOPED_TRACE(consumer.name);
    TempDir dir;
    const fs::path fifo = dir.path() / "camera.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LinuxCameraOptions options;
    options.output = {{dir.path() / "no-sys", dir.path() / "no-dev"}, fifo, std::make_shared<FakeV4l2>()};
    options.ring_path = dir.path() / "vcam-ring.bin";
    options.retry_interval = std::chrono::milliseconds(5);
    // The bars are in the ring before the camera starts, so every frame the consumer reads shows them.
    BarsPublisher publisher(options.ring_path);
    LinuxCameraDevice device(options);
    ASSERT_EQ(device.install(), kInstalled);

    const fs::path out = dir.path() / "frames.rgb";
    const auto run = shell("timeout 60 sh -c '" +
                           replaced(replaced(consumer.command, "FIFO", fifo.string()), "OUT", out.string()) + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    const auto rgb = last_rgb_picture(out);
    ASSERT_TRUE(rgb);
    const int error = bars_error(*rgb);
    std::printf("[ measured ] %s from the loopback bridge: largest channel error %d of 255\n", consumer.name, error);
    EXPECT_LE(error, 6);
    (void)device.uninstall();
  }
}

}  // namespace
}  // namespace mirelvanta
