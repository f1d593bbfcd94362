// The PipeWire camera against a real PipeWire daemon and WirePlumber (scripts/face-camera.sh daemons,
// a private runtime folder inside this test's D-Bus session), read by a real consumer: GStreamer's
// pipewiresrc in another process.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <atomic>
#include <sys/stat.h>
#include <sys/wait.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame_ring/ring_writer.hpp"
#include "frame_ring/video_format.hpp"
#include "logging/host_logger.hpp"
#include "support/temp_dir.hpp"
#include "virtual_camera/convert.hpp"
#include "virtual_camera/linux/linux_camera_selection.hpp"
#include "virtual_camera/linux/pipewire_camera.hpp"
#include "virtual_camera_linux/colour_bars.hpp"
#include "virtual_camera_linux/linux_camera_support.hpp"

namespace mirelvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace colour_bars;

// Polls as a guard against a slow machine, never as a timing.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

// The daemons, shared by the whole suite (starting them takes a few seconds); PIPEWIRE_RUNTIME_DIR
// points this process and the consumers it starts at them.
class PipeWireDaemon {
 public:
  PipeWireDaemon() {
    auto started = shell(script() + " daemons " + state_.path().string());
    ok_ = started.status == 0;
    error_ = started.output;
    if (ok_) ::setenv("PIPEWIRE_RUNTIME_DIR", (state_.path() / "runtime").c_str(), 1);
  }
  ~PipeWireDaemon() { stop(); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  bool stop() { return shell(script() + " stop " + state_.path().string()).status == 0; }
  bool restart() {
    auto started = shell(script() + " daemons " + state_.path().string());
    error_ = started.output;
    return started.status == 0;
  }

 private:
  static std::string script() { return MIRELVANTA_FACE_CAMERA_SCRIPT; }
  test::TempDir state_;
  bool ok_ = false;
  std::string error_;
};

PipeWireDaemon* g_daemon = nullptr;

std::string nodes() { return shell("pw-cli ls Node").output; }
bool node_listed() { return nodes().find("node.name = \"mirelvanta-camera\"") != std::string::npos; }

// Log lines of the Linux camera, collected.
class LogLines {
 public:
  LogLines() {
    log::set_web_view_listener([this](const log::Record& record) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(record.message);
    });
  }
  ~LogLines() { log::set_web_view_listener({}); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The last of `count` frames a pipewiresrc consumer receives, converted by GStreamer to RGB, or as the
// node sent it in the format `raw` names (GStreamer's names are the node's).
std::optional<std::vector<std::uint8_t>> consume_rgb(const fs::path& dir, int count = 20, const std::string& raw = "") {
  const fs::path out = dir / "frame.rgb";
  fs::remove(out);
  auto run = shell("timeout 60 gst-launch-1.0 -q pipewiresrc target-object=mirelvanta-camera num-buffers=" +
                   std::to_string(count) + (raw.empty() ? " ! videoconvert ! video/x-raw,format=RGB" : " ! video/x-raw,format=" + raw) +
                   " ! multifilesink location=" + out.string());
  if (run.status != 0) {
    ADD_FAILURE() << "gst-launch failed: " << run.output;
    return std::nullopt;
  }
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!raw.empty()) return rgb;
  if (rgb.size() != std::size_t{kW} * kH * 3) {
    ADD_FAILURE() << "frame of " << rgb.size() << " bytes";
    return std::nullopt;
  }
  return rgb;
}

int black_error(const std::vector<std::uint8_t>& rgb) {
  int worst = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 997) worst = std::max(worst, int{rgb[i]});
  return worst;
}

class PipeWireCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_daemon == nullptr || !g_daemon->ok()) GTEST_SKIP() << "no PipeWire daemon: " << (g_daemon ? g_daemon->error() : "");
  }
  PipeWireCameraOptions options(std::vector<PipeWirePixelFormat> formats = {}) {
    PipeWireCameraOptions o;
    o.ring_path = dir_.path() / "ring" / "frames.bin";
    fs::create_directories(o.ring_path.parent_path());
    if (!formats.empty()) o.formats = std::move(formats);
    o.retry_interval = 100ms;
    o.connect_timeout = 20s;  // a guard for a loaded machine
    return o;
  }
  test::TempDir dir_;
};

TEST_F(PipeWireCameraTest, PublishesTheCameraNodeWhileInstalled) {
  PipeWireCameraDevice device(options());
  auto installed = device.install();
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, (VirtualCameraStatus{VirtualCameraState::Installed, "PipeWire node \"Mirelvanta Camera\""}));
  EXPECT_EQ(device.status(), *installed);
  ASSERT_TRUE(eventually([] { return node_listed(); })) << nodes();
  const auto listing = nodes();
  EXPECT_NE(listing.find("media.class = \"Video/Source\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("media.role = \"Camera\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("node.description = \"Mirelvanta Camera\""), std::string::npos) << listing;
  // A second install changes nothing.
  EXPECT_EQ(device.install(), installed);

  EXPECT_EQ(device.uninstall(), (VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt}));
  EXPECT_TRUE(eventually([] { return !node_listed(); })) << nodes();
}

// A picture the node sent in `format`, shown as its format says: RGBx as it is, YUV through BT.601
// limited range (what the node announces), rounded and clipped.
std::vector<std::uint8_t> shown_as_announced(PipeWirePixelFormat format, const std::vector<std::uint8_t>& sent) {
  std::vector<std::uint8_t> rgb(std::size_t{kW} * kH * 3);
  const std::size_t luma = std::size_t{kW} * kH;
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < kW; ++x) {
      auto* p = &rgb[(y * kW + x) * 3];
      if (format == PipeWirePixelFormat::Rgbx) {
        std::copy_n(&sent[(y * kW + x) * 4], 3, p);
        continue;
      }
      int l = 0, cb = 0, cr = 0;
      if (format == PipeWirePixelFormat::Yuy2) {
        const std::size_t pair = (y * kW + (x & ~std::size_t{1})) * 2;
        l = sent[(y * kW + x) * 2], cb = sent[pair + 1], cr = sent[pair + 3];
      } else if (format == PipeWirePixelFormat::Nv12) {
        const std::size_t pair = luma + (y / 2) * kW + (x & ~std::size_t{1});
        l = sent[y * kW + x], cb = sent[pair], cr = sent[pair + 1];
      } else {
        const std::size_t at = (y / 2) * (kW / 2) + x / 2;
        l = sent[y * kW + x], cb = sent[luma + at], cr = sent[luma + luma / 4 + at];
      }
      const double lum = (l - 16) / 219.0, pb = (cb - 128) / 224.0, pr = (cr - 128) / 224.0;
      const double r = lum + 1.402 * pr, b = lum + 1.772 * pb, g = (lum - 0.299 * r - 0.114 * b) / 0.587;
      for (const double v : {r, g, b}) *p++ = static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L));
    }
  }
  return rgb;
}

// Black before the ring has a frame; then the published picture, with the colours it was published
// with, in each format the node offers, as the format the node announces says to show it. GStreamer
// 1.22's pipewiresrc (PipeWire 0.3.65) drops the announced matrix and shows 720p YUV as BT.709; what
// it shows is printed too. The figures are the measurement docs/linux-camera.md quotes.
TEST_F(PipeWireCameraTest, ConsumerReceivesBlackThenThePublishedPictureInEachFormat) {
  for (auto format : {PipeWirePixelFormat::Rgbx, PipeWirePixelFormat::Nv12, PipeWirePixelFormat::I420,
                      PipeWirePixelFormat::Yuy2}) {
    const std::string name(pixel_format_name(format));
    SCOPED_TRACE(name);
    fs::remove_all(dir_.path() / "ring");
    PipeWireCameraDevice device(options({format}));
    ASSERT_TRUE(device.install());

    auto black = consume_rgb(dir_.path());
    ASSERT_TRUE(black);
    EXPECT_LE(black_error(*black), 2);

    BarsPublisher publisher(dir_.path() / "ring" / "frames.bin");
    auto sent = consume_rgb(dir_.path(), 30, name);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), pipewire_frame_bytes(format));
    const int error = bars_error(shown_as_announced(format, *sent));
    auto guessed = consume_rgb(dir_.path(), 30);
    ASSERT_TRUE(guessed);
    std::printf("[ measured ] %s as announced: largest channel error %d of 255; through GStreamer's videoconvert %d\n",
                name.c_str(), error, bars_error(*guessed));
    // The two conversions' rounding; the wrong matrix is off by tens.
    EXPECT_LE(error, 6);
    if (format == PipeWirePixelFormat::Rgbx) {
      EXPECT_LE(bars_error(*guessed), 6);
    }
    EXPECT_GT(device.frames_sent(), 0u);
  }
}

// As offered, a consumer that lets GStreamer choose takes RGBx and shows the colours exactly.
TEST_F(PipeWireCameraTest, GStreamerTakesRgbxFromTheOfferAndShowsThePublishedColours) {
  LogLines logs;
  PipeWireCameraDevice device(options());
  ASSERT_TRUE(device.install());
  BarsPublisher publisher(dir_.path() / "ring" / "frames.bin");
  auto bars = consume_rgb(dir_.path(), 30);
  ASSERT_TRUE(bars);
  const int error = bars_error(*bars);
  std::printf("[ measured ] the node as offered through GStreamer's videoconvert: largest channel error %d of 255\n", error);
  EXPECT_LE(error, 6);
  EXPECT_TRUE(logs.contains("PipeWire camera consumer takes RGBx 1280x720 at 30 fps"));
}

TEST_F(PipeWireCameraTest, SurvivesADaemonRestartWithoutBlockingAnyone) {
  LogLines logs;
  PipeWireCameraDevice device(options());
  ASSERT_TRUE(device.install());
  ASSERT_TRUE(eventually([&] { return device.connected() && node_listed(); }));

  ASSERT_TRUE(g_daemon->stop());
  ASSERT_TRUE(eventually([&] { return !device.connected(); }));
  // The camera stays installed and answers while PipeWire is away.
  EXPECT_EQ(device.status().state, VirtualCameraState::Installed);
  EXPECT_TRUE(eventually([&] { return logs.contains("PipeWire daemon went away, reconnecting"); }));

  ASSERT_TRUE(g_daemon->restart()) << g_daemon->error();
  ASSERT_TRUE(eventually([&] { return device.connected() && node_listed(); })) << nodes();
  EXPECT_TRUE(logs.contains("Camera output resumed on PipeWire node \"Mirelvanta Camera\""));
  // Warned once for the outage, however many retries it took.
  int warnings = 0;
  for (const auto& line : logs.all()) warnings += line.find("PipeWire daemon") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1);

  // And it still delivers frames.
  auto black = consume_rgb(dir_.path(), 5);
  ASSERT_TRUE(black);
  EXPECT_LE(black_error(*black), 2);
  device.uninstall();
}

TEST_F(PipeWireCameraTest, SelectorPrefersTheOverrideAndOtherwisePublishesTheNode) {
  LinuxCameraOptions loopback;
  loopback.ring_path = dir_.path() / "ring" / "frames.bin";
  loopback.output.roots = {dir_.path() / "sys", dir_.path() / "dev"};  // no loopback device
  {
    LinuxCameraSelector selector(loopback, options());
    auto installed = selector.install();
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, (VirtualCameraStatus{VirtualCameraState::Installed, "PipeWire node \"Mirelvanta Camera\""}));
    EXPECT_EQ(selector.active(), LinuxCameraSelector::Output::PipeWire);
    EXPECT_TRUE(eventually([] { return node_listed(); }));
    selector.stop_on_exit();
    EXPECT_TRUE(eventually([] { return !node_listed(); })) << nodes();
  }
  {
    const auto fifo = dir_.path() / "camera.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    loopback.output.override_path = fifo;
    LinuxCameraSelector selector(loopback, options());
    auto installed = selector.install();
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, (VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt}));
    EXPECT_EQ(selector.active(), LinuxCameraSelector::Output::Loopback);
    EXPECT_FALSE(node_listed());
    selector.uninstall();
  }
}

// A labelled loopback device comes before PipeWire, even with a daemon that answers; a device that
// carries the label but is not a loopback device is not ours; one that cannot be used is an error,
// not a quiet switch to PipeWire.
TEST_F(PipeWireCameraTest, SelectorChoosesALabelledLoopbackDeviceFirst) {
  using linux_camera_testing::FakeV4l2;
  using linux_camera_testing::VideoTree;
  using Output = LinuxCameraSelector::Output;
  struct Case {
    const char* what;
    std::string driver;
    int open_error;
    std::optional<Output> output;
    VirtualCameraState state;
    std::optional<std::string> detail;
  };
  const std::string pipewire_detail = "PipeWire node \"Mirelvanta Camera\"";
  const Case cases[] = {
      {"loopback device", "v4l2 loopback", 0, Output::Loopback, VirtualCameraState::Installed,
       std::string{kLoopbackOutputDetail}},
      {"labelled camera of another driver", "uvcvideo", 0, Output::PipeWire, VirtualCameraState::Installed,
       pipewire_detail},
      {"loopback device without permission", "v4l2 loopback", EACCES, std::nullopt, VirtualCameraState::Error,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    VideoTree tree(root.path());
    // The frames of a loopback device that works go nowhere.
    fs::create_symlink("/dev/null", tree.add("video3", "Mirelvanta Camera", VideoTree::Node::None));
    auto v4l2 = std::make_shared<FakeV4l2>();
    v4l2->driver = c.driver;
    v4l2->open_error = c.open_error;
    LinuxCameraOptions loopback;
    loopback.output = {{tree.sysfs(), tree.dev()}, std::nullopt, v4l2};
    loopback.ring_path = dir_.path() / "ring" / "frames.bin";
    LinuxCameraSelector selector(loopback, options());
    auto installed = selector.install();
    EXPECT_EQ(selector.active(), c.output);
    if (c.state == VirtualCameraState::Error) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().kind, VirtualCameraError::Kind::PermissionDenied) << installed.error().message;
      EXPECT_FALSE(node_listed());
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, (VirtualCameraStatus{c.state, c.detail}));
    EXPECT_EQ(selector.status(), *installed);
    if (c.output == Output::PipeWire) {
      EXPECT_TRUE(eventually([] { return node_listed(); })) << nodes();
    } else {
      EXPECT_FALSE(node_listed()) << nodes();
    }
    selector.uninstall();
    EXPECT_TRUE(eventually([] { return !node_listed(); }));
  }
}

// Without a daemon: the node cannot be published and the selector reports NotInstalled with the
// detail that says how to get a camera.
// The names a format is chosen by (the end-to-end tests' hook); anything else chooses none.
TEST(PipeWirePixelFormatName, ParsesTheFourNamesInAnyCaseAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<PipeWirePixelFormat>>> cases{
      {"RGBx", PipeWirePixelFormat::Rgbx}, {"rgbx", PipeWirePixelFormat::Rgbx}, {"RGBX", PipeWirePixelFormat::Rgbx},
      {"NV12", PipeWirePixelFormat::Nv12}, {"i420", PipeWirePixelFormat::I420}, {"Yuy2", PipeWirePixelFormat::Yuy2},
      {"", std::nullopt},     {"YUYV", std::nullopt},  {"NV12 ", std::nullopt}, {"NV1", std::nullopt}};
  for (const auto& [name, format] : cases) EXPECT_EQ(parse_pixel_format_name(name), format) << "\"" << name << "\"";
}

TEST(PipeWireCameraWithoutDaemon, ReportsNotInstalledWithHowToGetACamera) {
  test::TempDir empty;
  const char* previous = std::getenv("PIPEWIRE_RUNTIME_DIR");
  const std::string saved = previous ? previous : "";
  ::setenv("PIPEWIRE_RUNTIME_DIR", empty.path().c_str(), 1);

  EXPECT_FALSE(pipewire_daemon_answers(5s));
  PipeWireCameraOptions pipewire;
  pipewire.ring_path = empty.path() / "frames.bin";
  PipeWireCameraDevice device(pipewire);
  auto failed = device.install();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("cannot connect to the PipeWire daemon"), std::string::npos)
      << failed.error().message;

  LinuxCameraOptions loopback;
  loopback.ring_path = pipewire.ring_path;
  loopback.output.roots = {empty.path() / "sys", empty.path() / "dev"};
  LinuxCameraSelector selector(loopback, pipewire);
  EXPECT_EQ(selector.status(), (VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt}));
  auto installed = selector.install();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->state, VirtualCameraState::NotInstalled);
  ASSERT_TRUE(installed->detail);
  EXPECT_EQ(*installed->detail, no_camera_output_detail(failed.error().message));
  EXPECT_NE(installed->detail->find("sudo modprobe v4l2loopback card_label=\"Mirelvanta Camera\""), std::string::npos);
  EXPECT_NE(installed->detail->find("pipewire and wireplumber"), std::string::npos);
  EXPECT_EQ(selector.status(), *installed);
  EXPECT_FALSE(selector.active());

  if (previous) ::setenv("PIPEWIRE_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace mirelvanta

// The daemons start when the tests run (not when they are listed) and stop after the last one.
class DaemonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    daemon_ = std::make_unique<mirelvanta::PipeWireDaemon>();
    mirelvanta::g_daemon = daemon_.get();
  }
  void TearDown() override {
    mirelvanta::g_daemon = nullptr;
    daemon_.reset();
  }

 private:
  std::unique_ptr<mirelvanta::PipeWireDaemon> daemon_;
};

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);
  return RUN_ALL_TESTS();
}
