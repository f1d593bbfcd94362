// The program between its shell and its managed state, without a window: setup, Ready, page calls,
// `vcam` requests and Exit, with a device controller that installs at once.

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app_config.hpp"
#include "app/application.hpp"
#include "app/context.hpp"
#include "frame_ring/ring_reader.hpp"
#include "logging/host_logger.hpp"
#include "support/app_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirelvanta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The whole string is compared, so the order of the directives and the spacing count too; a change
// to any source list has to be made here as well.
TEST(AppConfigTest, ContentSecurityPolicyDirectives) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "worker-src 'self' blob:; img-src 'self' data: blob: https:; media-src 'self' blob:; "
            "font-src 'self' data:; connect-src 'self' blob: mirelvanta: ipc: http://ipc.localhost vcam: "
            "http://vcam.localhost https://vcam.localhost https: wss:");
}

// The minimum size equals the starting size, so the user can enlarge the window but not shrink it
// below 1000 by 700.
TEST(AppConfigTest, MainWindow) {
  auto window = main_window_config();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Mirelvanta");
  EXPECT_EQ(window.width, 1000);
  EXPECT_EQ(window.height, 700);
  EXPECT_EQ(window.min_width, 1000);
  EXPECT_EQ(window.min_height, 700);
  EXPECT_FALSE(window.decorations);
  EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
  EXPECT_TRUE(window.centered);
  EXPECT_TRUE(window.file_drop);
}

// The callable writes to this test's locals by reference, so the test relies on `run_with_stack`
// returning only once the callable has finished.
TEST(AppContextTest, BuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  auto ran = run_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attributes;
    // Reads the attributes of the running thread itself, so the size is the one the thread really
    // got, not the one asked for. The attribute object may own memory and has to be destroyed
    // after use.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(other_thread);
  // 8u << 20 is 8,388,608 bytes. The check is "at least", since the system may give a thread more
  // than was requested.
  EXPECT_GE(stack, 8u << 20);
}

// The test binary embeds the fixture UI (with an index.html) as the UI.
TEST(AppContextTest, ContextNamesTheApplicationsFiles) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", "/tmp/mirelvanta-context-test", 1);
  // The window state path is built from `XDG_DATA_HOME`, then the app id, then a hidden file name,
  // so the variable has to be set before this call.
  auto context = build_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->shell.app_id, "com.mirelvanta.desktop");
  EXPECT_EQ(context->shell.deep_link_scheme, "com.mirelvanta.desktop");
  EXPECT_EQ(context->shell.window_state_file, "/tmp/mirelvanta-context-test/com.mirelvanta.desktop/.window-state.json");
  EXPECT_EQ(context->shell.content_security_policy, content_security_policy());
  EXPECT_FALSE(context->shell.dev_server_url);
  if (saved != nullptr) {
    ::setenv("XDG_DATA_HOME", saved, 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// A fake controller whose whole state is one flag. Each call finishes before it returns and none
// fails, so the tests see the application's own ordering and not the delays of a real device. The
// detail is left empty, which appears as null in the status event.
class InstantDevice final : public DeviceController {
 public:
  std::expected<VirtualCameraStatus, VirtualCameraError> install() override {
    installed_ = true;
    return VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt};
  }
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override {
    installed_ = false;
    return VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt};
  }
  VirtualCameraStatus status() override {
    return {installed_ ? VirtualCameraState::Installed : VirtualCameraState::NotInstalled, std::nullopt};
  }

 private:
  bool installed_ = false;
};

using test::RecordingEvents;
using test::Replies;

// Whether the ring offers a frame within a while (a guard against a hang, not a measure).
bool ring_offers_a_frame(RingReader& reader) {
  // One and a half bytes a pixel: 1280 * 720 * 3 / 2 = 1,382,400 bytes, a quarter of the 3,686,400
  // * 1.5 bits that four bytes a pixel would suggest is not needed; the buffer must match the size
  // asked for below.
  std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2);
  // At most 500 tries with 10 ms between them, so a ring that stays empty gives false after
  // roughly five seconds.
  for (int i = 0; i < 500; ++i) {
    if (reader.read_latest(frame, 1280, 720)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Walks one application through its life: setup, ready, a frame refused before any stream, a
// started stream, an ordinary command, then exit. Each step depends on the state the one before
// left, so the order of the blocks matters.
TEST(ApplicationTest, SetupReadyCallsFramesAndExitInOrder) {
  char pattern[] = "/tmp/application-test-XXXXXX";
  // `mkdtemp` writes the final name over the X characters, which is why `pattern` is a writable
  // array and is read only afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path dir = pattern;
  // The directory `exact` is not created here, so finding the ring after the stream starts shows
  // that the program makes the parent directory itself.
  fs::path ring = dir / "exact" / "ring.bin";
  ::setenv("MIRELVANTA_VCAM_RING", ring.c_str(), 1);

  std::mutex log_mutex;
  std::vector<std::string> lines;
  log::set_stdout_output(false);
  // Records can arrive from other threads, hence the lock. The listener refers to locals of this
  // test and must be detached before they go out of scope.
  log::set_web_view_listener([&](const log::Record& record) {
    std::lock_guard lock(log_mutex);
    lines.emplace_back(record.line);
  });

  // Declared before the application, so it is destroyed after it and outlives whatever the
  // application still has running on it.
  tasks::TaskRuntime runtime;
  Application application(runtime, [](const fs::path&) { return std::make_unique<InstantDevice>(); },
                          [dir] { return std::expected<fs::path, std::string>(dir / "data"); });
  RecordingEvents events;
  application.set_events(&events);
  application.setup();
  ASSERT_NE(application.output(), nullptr);
  EXPECT_EQ(application.ring_path(), ring);
  auto* output = application.output();
  application.setup();  // registered state stays
  EXPECT_EQ(application.output(), output);

  application.ready();
  // The status is awaited, not read at once, because `ready` need not have sent it by the time it
  // returns; ten seconds is only an upper bound.
  auto event = events.first(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->first, "virtual-camera-status");
  EXPECT_EQ(event->second, Json({{"state", "installed"}, {"detail", nullptr}}));

  auto commands = application.command_handler();
  auto frames = application.frame_handler();
  Replies replies;
  BufferPool pool;
  auto post = [&](std::size_t size, std::string_view method = "POST", std::string_view uri = "vcam://localhost/frame") {
    return frames(method, uri, pool.acquire(size));
  };

  // A full frame at four bytes a pixel, 1280 * 720 * 4 = 3,686,400 bytes. Its size is right, so
  // the 409 comes from the missing stream alone.
  auto refused = post(1280 * 720 * 4);
  EXPECT_EQ(refused.status, 409);
  // Refusals carry these headers too: without them a page of another origin could not read the
  // status of the answer. The OPTIONS request below gets the same set for another path and an
  // empty body.
  const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", "*"},
                                                              {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                                              {"Access-Control-Allow-Headers", "content-type"}};
  EXPECT_EQ(refused.headers, cors);
  EXPECT_EQ(post(0, "OPTIONS", "vcam://localhost/anything").headers, cors);

  // `fps` is left out, so the call fails with a plain string as its error and starts no stream;
  // the complete call after it still succeeds.
  commands("start_virtual_camera_stream", Json{{"width", 1280}, {"height", 720}}, replies.reply());
  auto missing = replies.next();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_string());
  commands("start_virtual_camera_stream", Json{{"width", 1280}, {"height", 720}, {"fps", 30}}, replies.reply());
  auto started = replies.next();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["state"], "streaming");
  EXPECT_TRUE(fs::exists(ring));

  // The body that got 409 before is now taken, as only the stream's state has changed. Seven bytes
  // cannot be a frame of 1280 by 720 and get 400.
  EXPECT_EQ(post(1280 * 720 * 4).status, 204);
  EXPECT_EQ(post(7).status, 400);
  RingReader reader(ring);
  std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2);
  // The 204 does not promise that the frame is in the ring yet, so the reader polls for it.
  EXPECT_TRUE(ring_offers_a_frame(reader));

  commands("load_preferences", Json::object(), replies.reply());
  auto preferences = replies.next();
  ASSERT_TRUE(preferences) << preferences.error();
  EXPECT_EQ((*preferences)["theme"], "system");

  // Exit while streaming: no frame is offered afterwards and the last line is "Application exiting".
  application.exit();
  // Read once, without polling: the ring must have stopped offering frames by the time `exit`
  // returns. A reader opened before the exit has to notice this too.
  EXPECT_FALSE(reader.read_latest(frame, 1280, 720).has_value());
  EXPECT_EQ(post(1280 * 720 * 4).status, 409);
  // Detached before `lines` is read without the lock.
  log::set_web_view_listener({});
  log::set_stdout_output(true);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().ends_with("[mirelvanta_app_lib][INFO] Application starting up")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with("[mirelvanta_app_lib][INFO] Application exiting")) << lines.back();
  ::unsetenv("MIRELVANTA_VCAM_RING");
  fs::remove_all(dir);
}

// The page's process ends while its stream runs (a crash): the host stops that stream at once, so the
// camera does not go on showing the dead page's last picture, and the reloaded page starts its own.
TEST(ApplicationTest, PageEndedStopsTheStreamThePageFed) {
  // Declared outside the inner block, so the directory outlasts the application and the runtime
  // that use files in it.
  const test::TempDir dir;
  const fs::path ring = dir / "ring.bin";
  ::setenv("MIRELVANTA_VCAM_RING", ring.c_str(), 1);
  const test::LogCapture log;
  const auto stopping_lines = [&] {
    return log.count(log::Level::Warn, "The page's process ended: stopping its virtual camera stream");
  };
  {
    tasks::TaskRuntime runtime;
    Application application(runtime, [](const fs::path&) { return std::make_unique<InstantDevice>(); },
                            [&dir] { return std::expected<fs::path, std::string>(dir / "data"); });
    application.page_ended();  // before setup: nothing to stop
    RecordingEvents events;
    application.set_events(&events);
    application.setup();
    application.ready();
    ASSERT_TRUE(events.first(10s));
    auto commands = application.command_handler();
    auto frames = application.frame_handler();
    Replies replies;
    BufferPool pool;
    auto post = [&] { return frames("POST", "vcam://localhost/frame", pool.acquire(1280 * 720 * 4)).status; };
    // A failed status becomes `Error`, so the comparisons below fail cleanly instead of reading a
    // value that is not there.
    auto state = [&] {
      auto status = application.output()->status();
      return status ? status->state : VirtualCameraState::Error;
    };

    // No stream: nothing happens.
    application.page_ended();
    EXPECT_EQ(state(), VirtualCameraState::Installed);
    EXPECT_EQ(stopping_lines(), 0);

    // The second round plays the reloaded page and shows that ending a stream leaves the
    // application able to start another. The log count must be 1 after the first round and 2 after
    // the second, so each ended stream logs one line.
    for (int page = 0; page < 2; ++page) {
      SCOPED_TRACE("page " + std::to_string(page));
      commands("start_virtual_camera_stream", Json{{"width", 1280}, {"height", 720}, {"fps", 30}}, replies.reply());
      auto started = replies.next();
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ((*started)["state"], "streaming");
      EXPECT_EQ(post(), 204);
      RingReader reader(ring);
      std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2);
      EXPECT_TRUE(ring_offers_a_frame(reader));

      application.page_ended();
      // Nothing waits here, so `page_ended` has to finish the stop before it returns. The state
      // falls back to installed: the stream ends but the device stays.
      EXPECT_EQ(state(), VirtualCameraState::Installed);
      EXPECT_EQ(post(), 409) << "the ended page's stream still takes frames";
      EXPECT_FALSE(reader.read_latest(frame, 1280, 720).has_value()) << "the ring still offers a frame";
      EXPECT_EQ(stopping_lines(), page + 1);
      application.page_ended();  // once stopped, a second end changes nothing
      EXPECT_EQ(stopping_lines(), page + 1);
    }
    application.exit();
  }
  ::unsetenv("MIRELVANTA_VCAM_RING");
}

// Whether a thread of this process carries `name` (as /proc shows it).
bool thread_named(const std::string& name) {
  // Threads can end while the directory is being listed. The `error_code` overloads turn that into
  // the end of the loop instead of an exception, and a `comm` file that cannot be read leaves
  // `text` empty, which matches no real name.
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

// The Linux camera as the program builds it, writing to a FIFO that no one reads: exit stops its bridge
// thread before the last line, so that nothing of it can log after "Application exiting".
TEST(ApplicationTest, ExitStopsTheLinuxCameraBridgeBeforeTheLastLine) {
  char pattern[] = "/tmp/application-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path fifo = dir / "camera.fifo";
  // A write-only open of a FIFO without a reader blocks, or fails at once if it is non-blocking,
  // so exit cannot count on a device that takes frames.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("MIRELVANTA_VCAM_RING", (dir / "ring.bin").c_str(), 1);
  ::setenv("MIRELVANTA_CAMERA_DEVICE", fifo.c_str(), 1);

  std::mutex log_mutex;
  std::vector<std::string> lines;
  log::set_stdout_output(false);
  log::set_web_view_listener([&](const log::Record& record) {
    std::lock_guard lock(log_mutex);
    lines.emplace_back(record.line);
  });
  {
    tasks::TaskRuntime runtime;
    Application application(runtime, platform_device_factory(),
                            [dir] { return std::expected<fs::path, std::string>(dir / "data"); });
    RecordingEvents events;
    application.set_events(&events);
    application.setup();
    application.ready();
    auto event = events.first(10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second, Json({{"state", "installed"}, {"detail", nullptr}}));
    // Linux keeps 15 characters of a thread's name and `virtual-camera-` is exactly 15 long, so
    // this is all that can be seen of a longer name. Finding the thread here also gives the later
    // check its meaning: it was running before exit.
    EXPECT_TRUE(thread_named("virtual-camera-"));

    application.exit();
    // Checked while `application` still exists, so its destructor cannot be what ended the thread.
    EXPECT_FALSE(thread_named("virtual-camera-")) << "the bridge outlived the exit handling";
  }
  // Detached only after the block, so a line logged while the application and the runtime are
  // destroyed would be recorded too and would displace the expected last one.
  log::set_web_view_listener({});
  log::set_stdout_output(true);
  ::unsetenv("MIRELVANTA_CAMERA_DEVICE");
  ::unsetenv("MIRELVANTA_VCAM_RING");
  fs::remove_all(dir);

  // Stops the test here if there are fewer than two lines, because `size() - 2` would otherwise
  // wrap around.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines.back().ends_with("[mirelvanta_app_lib][INFO] Application exiting")) << lines.back();
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("[INFO] Virtual camera stopped")) << lines[lines.size() - 2];
}

}  // namespace
}  // namespace mirelvanta::app
