/*
 * Runs a LinuxCameraDevice against FIFOs, regular files and a fake loopback device in a temporary
 * directory, and checks the bytes and log lines its bridge thread produces. A RingWriter publishes
 * NV12 pictures into a ring file; the bridge turns them into YUYV frames and writes them to the
 * output, where a FifoReader or the file's size shows what arrived. Device and writer meet only
 * through the ring path, so both must name the same file. Frames flow from install() until
 * uninstall() or destruction, and are black while no picture is published. Some tests also change
 * process-wide state, namely the file size limit and a signal disposition.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>

#include "common/thread_name.hpp"
#include "frame_ring/ring_writer.hpp"
#include "linux_camera_support.hpp"
#include "virtual_camera/linux/linux_camera_device.hpp"

namespace mirelvanta {
namespace {

using namespace linux_camera_testing;
using StatusResult = std::expected<VirtualCameraStatus, VirtualCameraError>;


// A device whose output is the FIFO (or file) at `path`, as MIRELVANTA_CAMERA_DEVICE would name it.
LinuxCameraOptions override_options(const TempDir& dir, const std::filesystem::path& path) {
  // The two discovery roots name directories that these tests do not create, so an output can come
  // from `path` alone. The 5 ms retry interval keeps the tests that wait for a reopening short.
  LinuxCameraOptions options;
  options.output = {{dir.path() / "no-sys", dir.path() / "no-dev"}, path, std::make_shared<FakeV4l2>()};
  options.ring_path = dir.path() / "vcam-ring.bin";
  options.retry_interval = std::chrono::milliseconds(5);
  return options;
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. On
// failure the path is still returned and the test goes on to fail where it uses it.
std::filesystem::path make_fifo(const TempDir& dir, const char* name = "camera.fifo") {
  const auto path = dir.path() / name;
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  return path;
}

// Runs `call` on another thread; nullopt if it has not answered within the guard (it hangs).
std::optional<StatusResult> guarded(const std::function<StatusResult()>& call) {
  // launch::async forces a separate thread. A deferred call would not run until get(), and
  // wait_for would report it as not ready at once.
  auto answer = std::async(std::launch::async, call);
  if (answer.wait_for(kGuard) != std::future_status::ready) {
    ADD_FAILURE() << "call did not return";
    std::_Exit(1);  // the hung thread cannot be joined; end the test process instead of hanging it
  }
  return answer.get();
}

// The ASSERT leaves only this helper, not the test that called it; a failed publish shows up again
// when the awaited picture does not arrive.
void publish(RingWriter& writer, const std::vector<std::uint8_t>& nv12) {
  ASSERT_TRUE(writer.publish(RingFrame{std::make_shared<const std::vector<std::uint8_t>>(nv12), 1, kCameraFormat}));
}

// Reads frames until one equals `wanted`; every frame on the way must be black or `wanted`.
::testing::AssertionResult frames_reach(FifoReader& reader, const std::vector<std::uint8_t>& wanted) {
  std::vector<std::uint8_t> frame(kYuyvBytes);
  // The bound is 600 frames, 20 seconds at 30 frames per second, so a bridge that sends only black
  // makes the test fail instead of loop forever. Black is tolerated on the way because the bridge
  // may write such frames before it notices the ring or the new picture.
  for (int i = 0; i < 30 * 20; ++i) {
    if (reader.read_exact(frame) != FifoReader::Read::Full) return ::testing::AssertionFailure() << "stream ended";
    if (frame == wanted) return ::testing::AssertionSuccess();
    if (!is_black(frame)) return ::testing::AssertionFailure() << "frame " << i << " is neither black nor wanted";
  }
  return ::testing::AssertionFailure() << "the wanted frame never came";
}

// Covers the ring appearing after the bridge has started: black first, then the first picture,
// then a change from one picture to the next with no foreign frame in between.
TEST(CameraBridge, FifoCarriesBlackFramesThenThePublishedFrameConverted) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  LinuxCameraDevice device(override_options(dir, fifo));
  FifoReader reader(fifo);
  ASSERT_EQ(device.install(), kInstalled);

  // The ring does not exist yet: whole black frames, each exactly one YUYV picture long.
  std::vector<std::uint8_t> frame(kYuyvBytes);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(reader.read_exact(frame), FifoReader::Read::Full);
    ASSERT_TRUE(is_black(frame)) << "frame " << i;
  }

  // Started only now, on the path given in override_options, so the running bridge has to pick up
  // a ring that was absent at install.
  RingWriter writer(dir.path() / "vcam-ring.bin");
  ASSERT_TRUE(writer.start(kCameraFormat));
  const auto first = patterned_nv12(1);
  publish(writer, first);
  EXPECT_TRUE(frames_reach(reader, reference_yuyv(first)));

  // A different pattern from the first, so that a repeated old frame cannot pass for the new one.
  const auto second = patterned_nv12(2);
  publish(writer, second);
  const auto second_yuyv = reference_yuyv(second);
  for (int i = 0; i < 30 * 20; ++i) {  // frames of the first picture until the bridge sees the second
    ASSERT_EQ(reader.read_exact(frame), FifoReader::Read::Full);
    if (frame == second_yuyv) break;
    ASSERT_EQ(frame, reference_yuyv(first)) << "frame " << i;
  }
  // If 600 frames pass without the second picture, `frame` still holds the first one and this
  // check fails.
  ASSERT_EQ(frame, second_yuyv);
}

// A stopped writer must not leave its last picture standing on the camera.
TEST(CameraBridge, StoppedRingTurnsTheCameraBlackAgain) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  LinuxCameraDevice device(override_options(dir, fifo));
  FifoReader reader(fifo);
  ASSERT_EQ(device.install(), kInstalled);
  RingWriter writer(dir.path() / "vcam-ring.bin");
  ASSERT_TRUE(writer.start(kCameraFormat));
  const auto picture = patterned_nv12(3);
  publish(writer, picture);
  const auto picture_yuyv = reference_yuyv(picture);
  // The picture has to be seen before the writer stops; otherwise the black frames read later
  // could date from before it was published.
  ASSERT_TRUE(frames_reach(reader, picture_yuyv));

  writer.stop();
  std::vector<std::uint8_t> frame(kYuyvBytes);
  // Copies of the picture may still arrive after stop(), so they are accepted until the first
  // black frame. Anything else, such as a half-replaced picture, fails at once.
  for (int i = 0; i < 30 * 20; ++i) {
    ASSERT_EQ(reader.read_exact(frame), FifoReader::Read::Full);
    if (is_black(frame)) break;
    ASSERT_EQ(frame, picture_yuyv) << "frame " << i;
  }
  EXPECT_TRUE(is_black(frame));
}

// Checks that uninstall() both closes the writing end and ends the thread, while leaving the FIFO
// itself in place.
TEST(CameraBridge, UninstallEndsTheStream) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  LinuxCameraDevice device(override_options(dir, fifo));
  FifoReader reader(fifo);
  ASSERT_EQ(device.install(), kInstalled);
  std::vector<std::uint8_t> frame(kYuyvBytes);
  // One whole frame proves that the bridge was streaming, so the end of the stream seen later is
  // the work of uninstall().
  ASSERT_EQ(reader.read_exact(frame), FifoReader::Read::Full);
  ASSERT_TRUE(thread_named(platform_thread_name(kBridgeThreadName)));

  EXPECT_EQ(device.uninstall(), kNotInstalled);
  EXPECT_TRUE(reader.drain_to_end());  // the writing end is closed: the reader sees the end
  EXPECT_FALSE(thread_named(platform_thread_name(kBridgeThreadName)));
  EXPECT_EQ(device.status(), kPresent);  // the FIFO is still there
}

// A plain blocking open of a FIFO for writing waits until a reader appears. Both calls therefore
// run under guarded(), which turns such a wait into a failure.
TEST(CameraBridge, FifoWithoutReaderBlocksNeitherInstallNorUninstall) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  LogWatch logs;
  LinuxCameraDevice device(override_options(dir, fifo));
  EXPECT_EQ(guarded([&] { return device.install(); }), kInstalled);
  EXPECT_EQ(device.status(), kInstalled);
  // Exactly one line is expected, even though the 5 ms interval gives time for many attempts.
  EXPECT_EQ(logs.count(log::Level::Info, "Camera FIFO has no reader yet, waiting for one: " + quoted(fifo)), 1);
  EXPECT_EQ(guarded([&] { return device.uninstall(); }), kNotInstalled);
  EXPECT_EQ(logs.count(log::Level::Warn), 0);  // waiting for a first reader is no failure
}

// Covers a bridge caught in the middle of a frame. A frame has 1,843,200 bytes while a Linux pipe
// holds 65,536 by default, so the frame cannot be finished while nobody reads.
TEST(CameraBridge, ReaderThatStopsReadingDoesNotBlockUninstall) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  LinuxCameraDevice device(override_options(dir, fifo));
  // A reader that opens the FIFO, takes nothing and keeps it open: the bridge fills the pipe and waits.
  UniqueFd stalled(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(stalled.valid());
  ASSERT_EQ(device.install(), kInstalled);
  // POLLIN reports that bytes have reached the pipe, so uninstall() is called after the bridge has
  // begun to write and not before.
  pollfd ready{stalled.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 1);
  EXPECT_EQ(guarded([&] { return device.uninstall(); }), kNotInstalled);
}

// Losing a reader must cost one warning, after which a new reader gets frames without another
// install().
TEST(CameraBridge, ReaderGoingAwayIsSurvivedLoggedOnceAndRetried) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  LogWatch logs;
  LinuxCameraDevice device(override_options(dir, fifo));
  // Held by pointer so that the reader can be destroyed in the middle of the test.
  auto first = std::make_unique<FifoReader>(fifo);
  ASSERT_EQ(device.install(), kInstalled);
  std::vector<std::uint8_t> frame(kYuyvBytes);
  ASSERT_EQ(first->read_exact(frame), FifoReader::Read::Full);

  // Killed without a word: the next write meets EPIPE, not a SIGPIPE that would end this process.
  first.reset();
  const std::string gone = "Camera output reader went away, waiting for another: FIFO " + quoted(fifo);
  // The second reader must wait for this line. Opened sooner, it could keep the FIFO supplied with
  // a reader, and the bridge would meet no failed write at all.
  ASSERT_TRUE(logs.wait_for(log::Level::Warn, gone));

  FifoReader second(fifo);
  ASSERT_EQ(second.read_exact(frame), FifoReader::Read::Full);
  EXPECT_TRUE(is_black(frame));
  EXPECT_TRUE(logs.wait_for(log::Level::Info, "Camera output resumed on FIFO " + quoted(fifo)));
  EXPECT_EQ(logs.count(log::Level::Warn, gone), 1);
  // Counts warnings of every text, so a differently worded message from a later retry would be
  // caught as well.
  EXPECT_EQ(logs.count(log::Level::Warn), 1);
  EXPECT_EQ(device.status(), kInstalled);
  EXPECT_EQ(device.uninstall(), kNotInstalled);
}

// Follows a discovered device through loss and return: the bridge must search by label again
// instead of clinging to the path it first opened.
TEST(CameraBridge, DeviceThatDisappearsIsFoundAgain) {
  TempDir dir;
  VideoTree tree(dir.path());
  auto v4l2 = std::make_shared<FakeV4l2>();
  LinuxCameraOptions options;
  // No override path is set, so the output comes from the label search in the fake tree.
  options.output = {{tree.sysfs(), tree.dev()}, std::nullopt, v4l2};
  options.ring_path = dir.path() / "vcam-ring.bin";
  options.retry_interval = std::chrono::milliseconds(5);
  LogWatch logs;
  LinuxCameraDevice device(options);

  // The stand-in node is a FIFO so that a vanished consumer makes the write fail.
  const auto node3 = tree.add("video3", "Mirelvanta Camera", VideoTree::Node::Fifo);
  auto reader3 = std::make_unique<FifoReader>(node3);
  UniqueFd reader_there = writer_once_read(node3);
  ASSERT_EQ(device.install(), kInstalled);
  reader_there.reset();
  std::vector<std::uint8_t> frame(kYuyvBytes);
  ASSERT_EQ(reader3->read_exact(frame), FifoReader::Read::Full);

  // The device goes: writes fail, and reopening fails for as long as it is gone.
  v4l2->script([](FakeV4l2& fake) { fake.open_error = ENODEV; });
  // Closed after ENODEV has been scripted, so that the first reopening already fails and the
  // bridge cannot slip back onto video3.
  reader3.reset();
  // Five failed opens prove that the bridge keeps retrying, which gives the single-warning check
  // below its meaning.
  ASSERT_TRUE(v4l2->wait_failed_opens(5));
  EXPECT_EQ(logs.count(log::Level::Warn), 1);  // once, however often it is retried
  EXPECT_EQ(device.status(), kInstalled);

  // It comes back under another number.
  tree.remove("video3");
  const auto node5 = tree.add("video5", "Mirelvanta Camera", VideoTree::Node::Fifo);
  // The node and its reader are in place before the scripted error is cleared, so the first open
  // allowed to succeed finds a consumer.
  FifoReader reader5(node5);
  v4l2->script([](FakeV4l2& fake) { fake.open_error = 0; });
  ASSERT_EQ(reader5.read_exact(frame), FifoReader::Read::Full);
  EXPECT_TRUE(is_black(frame));
  const auto calls = v4l2->calls();
  EXPECT_EQ(calls.opened.back(), node5);
  // One query belongs to install() and one to the return on video5; the attempts that ended in
  // ENODEV add none.
  EXPECT_EQ(calls.queries, 2);  // confirmed and formatted again
  EXPECT_EQ(calls.formats, 2);
  EXPECT_TRUE(logs.wait_for(log::Level::Info, "Camera output resumed on loopback device " + quoted(node5)));
  EXPECT_EQ(logs.count(log::Level::Warn), 1);
}

// Frames are appended to a file: its 15 earlier bytes stay, and whole frames follow directly
// behind them.
TEST(CameraBridge, RegularFileReceivesWholeFramesAndKeepsWhatItHeld) {
  TempDir dir;
  const auto file = dir.path() / "frames.yuv";
  const std::string earlier = "earlier content";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // device opens the file.
  std::ofstream(file, std::ios::binary) << earlier;
  LinuxCameraDevice device(override_options(dir, file));
  ASSERT_EQ(device.install(), kInstalled);
  // Waits for 15 + 2 * 1,843,200 = 3,686,415 bytes, so at least two frames are there when the
  // bridge is stopped.
  ASSERT_TRUE(wait_for_size(file, earlier.size() + 2 * kYuyvBytes));
  ASSERT_EQ(device.uninstall(), kNotInstalled);

  const auto size = std::filesystem::file_size(file);
  EXPECT_EQ((size - earlier.size()) % kYuyvBytes, 0u);
  std::ifstream in(file, std::ios::binary);
  std::string head(earlier.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, earlier);
  std::vector<std::uint8_t> frame(kYuyvBytes);
  in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  EXPECT_TRUE(is_black(frame));
}

TEST(CameraBridge, FailedFileWriteIsCutBackToWholeFrames) {
  TempDir dir;
  const auto file = dir.path() / "frames.yuv";
  std::ofstream{file};
  // Room for two and a half frames: the third write stops short, then fails with EFBIG.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit returns EFBIG; by default the signal would end
  // the test process.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  // The soft limit becomes 4,608,000 bytes: two frames take 3,686,400, and 921,600 remain for half
  // of the third. The hard limit is untouched, so the old value can be restored afterwards.
  limited.rlim_cur = kYuyvBytes * 5 / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  LogWatch logs;
  LinuxCameraDevice device(override_options(dir, file));
  ASSERT_EQ(device.install(), kInstalled);
  // The path is quoted inside an error text that is itself quoted, hence the escaped quotation
  // marks expected in the log.
  const std::string failed = "Camera output failed, nothing more is written to it: Backend(\"write file \\\"" +
                             file.string() + "\\\": File too large\")";
  EXPECT_TRUE(logs.wait_for(log::Level::Warn, failed));
  EXPECT_EQ(device.status(), kInstalled);  // the camera stays, quiet: a full disk is not retried
  ASSERT_EQ(device.uninstall(), kNotInstalled);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);

  // The half frame has been cut off again: 3,686,400 bytes remain, so anyone reading the file
  // finds only complete pictures.
  EXPECT_EQ(std::filesystem::file_size(file), 2 * kYuyvBytes);
  EXPECT_EQ(logs.count(log::Level::Warn), 1);
}

// Reaching the frame limit is a normal end, logged as Info and without a warning, and the device
// still counts as installed.
TEST(CameraBridge, RegularFileReceivesNoMoreThanItsLimit) {
  TempDir dir;
  const auto file = dir.path() / "frames.yuv";
  const std::string earlier = "earlier content";
  std::ofstream(file, std::ios::binary) << earlier;
  auto options = override_options(dir, file);
  options.file_frame_limit = 3;
  LogWatch logs;
  LinuxCameraDevice device(options);
  ASSERT_EQ(device.install(), kInstalled);
  ASSERT_TRUE(logs.wait_for(log::Level::Info, "Camera output file " + quoted(file) +
                                                  " received its limit of 3 frames; nothing more is written to it"));
  // 15 earlier bytes plus 3 * 1,843,200 make 5,529,615; the limit counts frames written in this
  // run, not what the file already held.
  EXPECT_EQ(std::filesystem::file_size(file), earlier.size() + 3 * kYuyvBytes);
  EXPECT_EQ(device.status(), kInstalled);

  // Published frames after the limit reach nothing: the file is closed and never reopened.
  RingWriter writer(dir.path() / "vcam-ring.bin");
  ASSERT_TRUE(writer.start(kCameraFormat));
  publish(writer, patterned_nv12(4));
  ASSERT_EQ(device.uninstall(), kNotInstalled);
  EXPECT_EQ(std::filesystem::file_size(file), earlier.size() + 3 * kYuyvBytes);
  EXPECT_EQ(logs.count(log::Level::Warn), 0);
}

// At 30 frames per second, 300 frames last ten seconds. The byte total pins the frame size too:
// 552,960,000 / 300 = 1,843,200, which is 1280 * 720 * 2.
TEST(CameraBridge, TheDefaultLimitIsTenSecondsOfFrames) {
  EXPECT_EQ(kFileFrameLimit, 300u);
  EXPECT_EQ(LinuxCameraOptions{}.file_frame_limit, kFileFrameLimit);
  EXPECT_EQ(kFileFrameLimit * kYuyvBytes, 552960000u);
}

TEST(CameraBridge, AnOutputFileRemovedWhileRunningIsNotMadeAgain) {
  TempDir dir;
  const auto file = dir.path() / "frames.yuv";
  std::ofstream{file};
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  // That is 2,764,800 bytes, one whole frame and half of the next.
  limited.rlim_cur = kYuyvBytes * 3 / 2;  // the second frame fails: the bridge lets the file go
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  LogWatch logs;
  LinuxCameraDevice device(override_options(dir, file));
  ASSERT_EQ(device.install(), kInstalled);
  // The first frame must have arrived before the name is removed. On Linux an open descriptor
  // outlives its name, so the bridge can go on writing and still run into the limit.
  ASSERT_TRUE(wait_for_size(file, kYuyvBytes));
  std::filesystem::remove(file);
  ASSERT_TRUE(logs.wait_for(log::Level::Warn, "Camera output failed, nothing more is written to it: "
                                              "Backend(\"write file \\\"" + file.string() + "\\\": File too large\")"));
  ASSERT_EQ(device.uninstall(), kNotInstalled);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(CameraBridge, ThreadCarriesItsName) {
  TempDir dir;
  const auto name = platform_thread_name(kBridgeThreadName);
  EXPECT_EQ(name, "virtual-camera-");  // Linux keeps 15 bytes of "virtual-camera-v4l2"
  LinuxCameraDevice device(override_options(dir, make_fifo(dir)));
  // Constructing the device must not start the thread; install() does that, even though this FIFO
  // has no reader.
  EXPECT_FALSE(thread_named(name));
  ASSERT_EQ(device.install(), kInstalled);
  EXPECT_TRUE(thread_named(name));
  ASSERT_EQ(device.uninstall(), kNotInstalled);
  EXPECT_FALSE(thread_named(name));
}

TEST(CameraBridge, DestroyingTheDeviceStopsTheBridge) {
  TempDir dir;
  const auto fifo = make_fifo(dir);
  // Declared outside the inner scope so that it outlives the device and can see the stream end.
  FifoReader reader(fifo);
  {
    LinuxCameraDevice device(override_options(dir, fifo));
    ASSERT_EQ(device.install(), kInstalled);
    std::vector<std::uint8_t> frame(kYuyvBytes);
    // The scope ends without uninstall(), so closing the FIFO and ending the thread are left to
    // the destructor.
    ASSERT_EQ(reader.read_exact(frame), FifoReader::Read::Full);
  }
  EXPECT_TRUE(reader.drain_to_end());
  EXPECT_FALSE(thread_named(platform_thread_name(kBridgeThreadName)));
}

}  // namespace
}  // namespace mirelvanta
