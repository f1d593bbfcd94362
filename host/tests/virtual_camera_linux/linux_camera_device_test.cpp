/*
 * Checks the public calls of LinuxCameraDevice, namely install(), status(), uninstall() and the
 * options read from the environment, together with the errors they answer. A Fixture supplies a
 * fake video tree and a FakeV4l2 whose errors and answers a test sets before install(); its
 * counters then show which device operations took place. An output is either found by label in
 * that tree or named by an override path, which wins. The running bridge is observed through its
 * thread name and the size of the node, which can be an ordinary file here.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/thread_name.hpp"
#include "linux_camera_support.hpp"
#include "virtual_camera/linux/linux_camera_device.hpp"

namespace mirelvanta {
namespace {

using namespace linux_camera_testing;
using Kind = VirtualCameraError::Kind;


// Compared word for word. A device with the right label but another driver gives this same answer,
// because it is no loopback device either.
const std::string kHowToCreate =
    "no v4l2loopback device labelled \"Mirelvanta Camera\" was found; install the Debian package "
    "v4l2loopback-dkms, then create the device with: sudo modprobe v4l2loopback "
    "card_label=\"Mirelvanta Camera\" exclusive_caps=1";

// Member order matters: `tree` is built from dir.path(), so `dir` must be declared before it, and
// it is also destroyed after it.
struct Fixture {
  TempDir dir;
  VideoTree tree{dir.path()};
  std::shared_ptr<FakeV4l2> v4l2 = std::make_shared<FakeV4l2>();
  // While this is empty, the device is searched for by label.
  std::optional<std::filesystem::path> override_path;

  // Copies override_path at the time of the call, so a test must set it before building the
  // device. The FakeV4l2 is shared by pointer, so later changes to it still reach a device already
  // built.
  LinuxCameraOptions options() const {
    LinuxCameraOptions options;
    options.output = {{tree.sysfs(), tree.dev()}, override_path, v4l2};
    options.ring_path = dir.path() / "vcam-ring.bin";
    options.retry_interval = std::chrono::milliseconds(5);
    return options;
  }
};

// Each row prepares a Fixture and computes the expected error from it, since the temporary paths
// inside the messages are known only at run time.
TEST(LinuxCameraDevice, InstallFailuresAnswerTheirKindAndMessage) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> arrange;
    std::function<VirtualCameraError(const Fixture&)> expected;
  };
  // Several rows capture this helper by reference, so it has to stay declared ahead of the table
  // and live as long as it.
  const auto video3 = [](const Fixture& f) { return f.tree.dev() / "video3"; };
  const Case cases[] = {
      {"no device: how to create one", [](Fixture&) {},
       [](const Fixture&) { return VirtualCameraError::backend(kHowToCreate); }},
      {"only other cameras", [](Fixture& f) { f.tree.add("video0", "Integrated Camera"); },
       [](const Fixture&) { return VirtualCameraError::backend(kHowToCreate); }},
      {"labelled, but another driver",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         f.v4l2->driver = "uvcvideo";
       },
       [](const Fixture&) { return VirtualCameraError::backend(kHowToCreate); }},
      {"node not openable: permission",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         // EACCES is the one errno in this table answered with the permission_denied kind; the
         // other failed opens give a backend error.
         f.v4l2->open_error = EACCES;
       },
       [&](const Fixture& f) {
         return VirtualCameraError::permission_denied("open camera device " + quoted(video3(f)) +
                                                      ": Permission denied");
       }},
      {"node not openable: other failure",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         f.v4l2->open_error = EIO;
       },
       [&](const Fixture& f) {
         return VirtualCameraError::backend("open camera device " + quoted(video3(f)) + ": Input/output error");
       }},
      {"capability query fails",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         // Here the node opens and the failure comes one step later, so the message says "query"
         // instead of "open".
         f.v4l2->query_error = ENOTTY;
       },
       [&](const Fixture& f) {
         return VirtualCameraError::backend("query camera device " + quoted(video3(f)) +
                                            ": Inappropriate ioctl for device");
       }},
      {"format refused",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         f.v4l2->format_error = EBUSY;
       },
       [&](const Fixture& f) {
         return VirtualCameraError::backend("set camera format on " + quoted(video3(f)) +
                                            ": Device or resource busy");
       }},
      {"device keeps another program's format",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         // Setting a V4L2 format can succeed while the driver settles on another one. Success of
         // the call is therefore not enough: the returned format has to be compared with the
         // wanted 1280x720 YUYV.
         f.v4l2->settled_format = V4l2PixFormat{640, 480, V4L2_PIX_FMT_MJPEG, 0, 307200};
       },
       [&](const Fixture& f) {
         return VirtualCameraError::backend("set camera format on " + quoted(video3(f)) +
                                            ": the device keeps 640x480 MJPG instead of 1280x720 YUYV");
       }},
      {"override: a device node of another driver",
       [](Fixture& f) {
         // A real character device, so the path passes as a device node and the check fails on the
         // driver name alone.
         f.override_path = "/dev/null";
         f.v4l2->driver = "mem";
       },
       [](const Fixture&) {
         return VirtualCameraError::backend("camera device \"/dev/null\": driver is \"mem\", not \"v4l2 loopback\"");
       }},
      {"override: a directory",
       [](Fixture& f) { f.override_path = f.dir.path(); },
       [](const Fixture& f) {
         return VirtualCameraError::backend("camera output " + quoted(f.dir.path()) +
                                            ": not a device node, FIFO or regular file");
       }},
      {"override: a path that does not exist is not created",
       [](Fixture& f) { f.override_path = f.dir.path() / "frames.yuv"; },
       [](const Fixture& f) {
         const auto path = quoted(f.dir.path() / "frames.yuv");
         return VirtualCameraError::backend("camera output " + path +
                                            ": No such file or directory; MIRELVANTA_CAMERA_DEVICE must name an "
                                            "existing device node, FIFO or regular file; to pipe the frames to "
                                            "another program, create a FIFO first: mkfifo " + path);
       }},
      {"every labelled device fails: the first failure is the answer",
       [](Fixture& f) {
         f.tree.add("video3", "Mirelvanta Camera");
         f.tree.add("video5", "Mirelvanta Camera");
         // Both nodes fail with the same errno, so the path in the message is what shows that
         // video3, the first one, was reported.
         f.v4l2->open_error = EBUSY;
       },
       [&](const Fixture& f) {
         return VirtualCameraError::backend("open camera device " + quoted(video3(f)) + ": Device or resource busy");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Fixture for each row keeps scripted errors and nodes from leaking into the next one.
    Fixture f;
    c.arrange(f);
    // Built after arrange(), because options() takes over the override path as it is at this
    // point.
    LinuxCameraDevice device(f.options());
    const auto result = device.install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected(f));
    // Only the state is compared, as the rows differ in whether an output is present. A failed
    // install() must leave neither an installed state nor a bridge thread behind.
    EXPECT_EQ(device.status().state, VirtualCameraState::NotInstalled);
    EXPECT_FALSE(thread_named(platform_thread_name(kBridgeThreadName)));
    // Picks out the row whose override lies directly in the temporary directory, frames.yuv. The
    // parent of /dev/null is /dev, and the directory row names the temporary directory itself, so
    // both are skipped.
    if (f.override_path && f.override_path->parent_path() == f.dir.path()) {
      EXPECT_FALSE(std::filesystem::exists(*f.override_path)) << "the override path was created";
    }
  }
}

// With several labelled devices, a failing one costs a warning and the next is tried; install()
// gives an error only if none of them works.
TEST(LinuxCameraDevice, ALabelledDeviceThatFailsIsSkippedForTheNext) {
  Fixture f;
  // video3 is labelled but its node cannot be opened for writing (here: a directory stands there).
  f.tree.add("video3", "Mirelvanta Camera", VideoTree::Node::None);
  // Opening a directory for writing fails with EISDIR, which gives a real error without scripting
  // one for every node.
  std::filesystem::create_directory(f.tree.dev() / "video3");
  const auto video5 = f.tree.add("video5", "Mirelvanta Camera");
  LogWatch logs;
  LinuxCameraDevice device(f.options());
  ASSERT_EQ(device.install(), kInstalled);
  // The list shows order as well as content: video3 was tried first, then video5.
  EXPECT_EQ(f.v4l2->calls().opened, (std::vector<std::filesystem::path>{f.tree.dev() / "video3", video5}));
  ASSERT_TRUE(wait_for_size(video5, kYuyvBytes));
  EXPECT_EQ(logs.count(log::Level::Warn, "Camera device " + quoted(f.tree.dev() / "video3") +
                                             " cannot be used, trying the next: Backend(\"open camera device \\\"" +
                                             (f.tree.dev() / "video3").string() + "\\\": Is a directory\")"),
            1);
  ASSERT_EQ(device.uninstall(), kNotInstalled);
}

TEST(LinuxCameraDevice, InstallSetsYuyvOnTheOutputSideAndWritesFrames) {
  Fixture f;
  const auto node = f.tree.add("video3", "Mirelvanta Camera");
  // An unlabelled camera with a lower number; it must not be opened, as the list of opened paths
  // below confirms.
  f.tree.add("video0", "Integrated Camera");
  LinuxCameraDevice device(f.options());
  ASSERT_EQ(device.install(), kInstalled);

  const auto calls = f.v4l2->calls();
  EXPECT_EQ(calls.opened, std::vector<std::filesystem::path>{node});
  EXPECT_EQ(calls.queries, 1);
  EXPECT_EQ(calls.last_format, kWantedFormat);
  EXPECT_EQ(calls.last_fps, 30u);

  // Stopping before the first frame is complete could leave nothing to read back, so the test
  // waits for 1,843,200 bytes first.
  ASSERT_TRUE(wait_for_size(node, kYuyvBytes));
  ASSERT_EQ(device.uninstall(), kNotInstalled);
  std::ifstream in(node, std::ios::binary);
  std::vector<std::uint8_t> frame(kYuyvBytes);
  in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  EXPECT_TRUE(is_black(frame));  // nothing is published: the ring file does not even exist
  // Uninstalling may come at any moment of a frame, yet the file must end on a frame boundary.
  EXPECT_EQ(std::filesystem::file_size(node) % kYuyvBytes, 0u);
}

// A refused frame rate is only a warning, unlike a refused format, which makes install() fail.
TEST(LinuxCameraDevice, UnsetFrameRateIsLoggedAndSurvived) {
  Fixture f;
  const auto node = f.tree.add("video3", "Mirelvanta Camera");
  f.v4l2->rate_error = EINVAL;
  LogWatch logs;
  LinuxCameraDevice device(f.options());
  ASSERT_EQ(device.install(), kInstalled);
  EXPECT_EQ(logs.count(log::Level::Warn, "Camera frame rate not set on " + quoted(node) + ": Invalid argument"), 1);
}

// Walks one device through a fixed series of calls and checks after each step the answer, the
// number of opens and whether the bridge thread exists.
TEST(LinuxCameraDevice, StatusAndUninstallFollowTheBridge) {
  enum class Do { Status, Install, Uninstall, RemoveDevice, AddDevice };
  struct Step {
    Do action;
    std::optional<VirtualCameraStatus> expected;  // the answer of Status, Install or Uninstall
    int opens_after;                              // device opens so far: no new checks where unchanged
    bool bridge_after;
  };
  // Opens rise only with an install() that starts the bridge: 0 to 1 at the first, still 1 at the
  // repeated one, and 2 after uninstall() and a new install(). Removing the node while the bridge
  // runs leaves the status installed; the loss shows only after uninstall(), when status() answers
  // not installed instead of present.
  const Step steps[] = {
      {Do::Status, kNotInstalled, 0, false},  // no device yet
      {Do::Uninstall, kNotInstalled, 0, false},
      {Do::AddDevice, std::nullopt, 0, false},
      {Do::Status, kPresent, 0, false},  // status never opens the device
      {Do::Install, kInstalled, 1, true},
      {Do::Status, kInstalled, 1, true},
      {Do::RemoveDevice, std::nullopt, 1, true},
      {Do::Install, kInstalled, 1, true},  // a second install answers the same without new checks
      {Do::Status, kInstalled, 1, true},
      {Do::Uninstall, kNotInstalled, 1, false},
      {Do::Status, kNotInstalled, 1, false},
      {Do::AddDevice, std::nullopt, 1, false},
      {Do::Status, kPresent, 1, false},
      {Do::Install, kInstalled, 2, true},
      {Do::Uninstall, kNotInstalled, 2, false},
      {Do::Uninstall, kNotInstalled, 2, false},
      {Do::Status, kPresent, 2, false},
  };
  // Fixture and device are shared by all steps, so each row depends on the state left by the rows
  // before it; inserting one can change the expected values of those that follow.
  Fixture f;
  LinuxCameraDevice device(f.options());
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    // Stays empty for the steps that only add or remove the node, which also have no expected
    // answer. status() gives a plain status, stored here as a successful result so that the three
    // calls can share one check.
    std::optional<std::expected<VirtualCameraStatus, VirtualCameraError>> answer;
    switch (step.action) {
      case Do::Status: answer = device.status(); break;
      case Do::Install: answer = device.install(); break;
      case Do::Uninstall: answer = device.uninstall(); break;
      case Do::RemoveDevice: f.tree.remove("video3"); break;
      case Do::AddDevice: f.tree.add("video3", "Mirelvanta Camera"); break;
    }
    if (step.expected) {
      ASSERT_TRUE(answer && answer->has_value());
      // The first dereference opens the optional, the second the expected; the ASSERT above has to
      // come first.
      EXPECT_EQ(**answer, *step.expected);
    }
    EXPECT_EQ(f.v4l2->calls().opens, step.opens_after);
    EXPECT_EQ(thread_named(platform_thread_name(kBridgeThreadName)), step.bridge_after);
  }
}

// The override replaces the label search altogether: even when its path is absent, the working
// device video3 is not used as a fallback.
TEST(LinuxCameraDevice, OverridePathTakesPrecedenceOverDiscovery) {
  Fixture f;
  const auto discovered = f.tree.add("video3", "Mirelvanta Camera");
  f.override_path = f.dir.path() / "frames.yuv";
  LinuxCameraDevice device(f.options());
  EXPECT_EQ(device.status(), kNotInstalled);  // the override does not exist yet
  ASSERT_FALSE(device.install());             // and it is not created: the discovered device is not used either
  EXPECT_EQ(std::filesystem::file_size(discovered), 0u);
  // Creating the file is left to the user, played here by the test; the same device object then
  // sees it without being rebuilt.
  std::ofstream{*f.override_path};
  EXPECT_EQ(device.status(), kPresent);
  ASSERT_EQ(device.install(), kInstalled);
  EXPECT_EQ(f.v4l2->calls().opens, 0);  // a regular file: no device operation at all
  ASSERT_TRUE(wait_for_size(*f.override_path, kYuyvBytes));
  ASSERT_EQ(device.uninstall(), kNotInstalled);
  EXPECT_EQ(device.status(), kPresent);
  // Checked again after a full run: not one byte went to the discovered node.
  EXPECT_EQ(std::filesystem::file_size(discovered), 0u);
}

// An override that names a device node gets the same driver query and format setup as a discovered
// one. Writes to /dev/null succeed and are discarded, so the bridge can run on it.
TEST(LinuxCameraDevice, OverrideDeviceNodeIsConfirmedAndFormatted) {
  Fixture f;
  f.override_path = "/dev/null";  // a real character device; the fake answers its ioctls
  LinuxCameraDevice device(f.options());
  ASSERT_EQ(device.install(), kInstalled);
  const auto calls = f.v4l2->calls();
  EXPECT_EQ(calls.opened, std::vector<std::filesystem::path>{"/dev/null"});
  EXPECT_EQ(calls.queries, 1);
  EXPECT_EQ(calls.last_format, kWantedFormat);
  ASSERT_EQ(device.uninstall(), kNotInstalled);
}

TEST(LinuxCameraDevice, OptionsFromTheEnvironment) {
  ::setenv("MIRELVANTA_CAMERA_DEVICE", "/tmp/mirelvanta-frames.yuv", 1);
  ::setenv("MIRELVANTA_VCAM_RING", "/tmp/mirelvanta-test-ring.bin", 1);
  // Environment variables belong to the whole process, so both are unset again by the end of the
  // test. The function is called anew after each change and must answer with the values of that
  // moment.
  auto options = LinuxCameraOptions::from_environment();
  EXPECT_EQ(options.output.override_path, std::filesystem::path("/tmp/mirelvanta-frames.yuv"));
  EXPECT_EQ(options.ring_path, std::filesystem::path("/tmp/mirelvanta-test-ring.bin"));
  EXPECT_EQ(options.output.roots.sysfs, std::filesystem::path("/sys/class/video4linux"));
  EXPECT_EQ(options.output.roots.dev, std::filesystem::path("/dev"));
  // The environment names no device operations, so a usable object has to be supplied by default.
  ASSERT_NE(options.output.v4l2, nullptr);

  ::setenv("MIRELVANTA_CAMERA_DEVICE", "", 1);  // empty counts as unset
  EXPECT_EQ(LinuxCameraOptions::from_environment().output.override_path, std::nullopt);
  ::unsetenv("MIRELVANTA_CAMERA_DEVICE");
  EXPECT_EQ(LinuxCameraOptions::from_environment().output.override_path, std::nullopt);
  ::unsetenv("MIRELVANTA_VCAM_RING");
}

}  // namespace
}  // namespace mirelvanta
