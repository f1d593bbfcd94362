// The Windows program below its window, under Wine (which has no WebView2 Runtime, so the window never
// comes up): app::Application with this platform's pieces, driven as the shell drives it. Page calls
// go through its command table, Ready installs the camera (MFCreateVirtualCamera, absent under Wine,
// is the one substitute) and emits its status, a link handed over reaches the sign-in client, and
// Exit stops the frame writer and the ring output.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app_config.hpp"
#include "app/application.hpp"
#include "frame_ring/ring_reader.hpp"
#include "settings/build_settings.hpp"
#include "support/app_test_support.hpp"
#include "support/host_test_support.hpp"
#include "support/substitute_camera_api.hpp"
#include "virtual_camera/windows/windows_camera_device.hpp"
#include "virtual_camera/windows/windows_device_factory.hpp"

namespace mirelvanta::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::SubstituteCameraApi;

// The camera's DLL where the setup installs it and its machine-wide class registration, in this
// test's own prefix; the ring file and the user's data in a temporary folder.
class ApplicationWindowsTest : public ::testing::Test {
 protected:
  ApplicationWindowsTest() {
    _wputenv_s(L"MIRELVANTA_VCAM_RING", ring().c_str());
    _wputenv_s(L"ProgramW6432", (dir_.path() / L"Program Files").c_str());
    const auto folder = dir_.path() / L"Program Files" / L"Mirelvanta Camera";
    fs::create_directories(folder);
    const auto dll = folder / L"mirelvanta_vcam.dll";
    test::write_file(dll, "");
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, windows_camera::server_key().c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto text = dll.wstring();
    EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~ApplicationWindowsTest() override {
    application_.exit();  // as the shell ends; after a test's own exit it changes nothing
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, windows_camera::class_key().c_str());
    _wputenv_s(L"MIRELVANTA_VCAM_RING", L"");
  }

  fs::path ring() const { return dir_.path() / L"камера" / L"vcam-ring.bin"; }

  // A page call as the shell makes it, and its answer.
  CommandResult call(const std::string& name, Json args = Json::object()) {
    test::Replies replies;
    commands_(name, std::move(args), replies.reply());
    return replies.next();
  }

  shell::SchemeResponse post_frame(std::size_t size) {
    return frames_("POST", "vcam://localhost/frame", pool_.acquire(size));
  }

  // Starts the stream as the page does, posts one picture, and waits until the ring offers a frame.
  void stream_a_frame(RingReader& reader) {
    const auto started = call("start_virtual_camera_stream", {{"width", 1280}, {"height", 720}, {"fps", 30}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["state"], "streaming");
    EXPECT_EQ(post_frame(1280 * 720 * 4).status, 204);
    std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2);
    bool published = false;
    for (int i = 0; i < 3000 && !published; ++i) {  // a guard against a hang, not a measure
      published = reader.read_latest(frame, 1280, 720).has_value();
      if (!published) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(published);
  }

  test::LogCapture log_;
  test::TempDir dir_;
  std::shared_ptr<SubstituteCameraApi> api_ = std::make_shared<SubstituteCameraApi>();
  tasks::TaskRuntime runtime_;
  // The platform's pieces, as the Windows program hands them, with the substitute camera API.
  Application application_{runtime_,
                           [api = api_](const fs::path&) { return windows_camera::make_windows_camera_device(api); },
                           [data = dir_.path() / L"data"] { return std::expected<fs::path, std::string>(data); }};
  test::RecordingEvents events_;
  shell::CommandHandler commands_ = application_.command_handler();
  shell::SchemeHandler frames_ = application_.frame_handler();
  BufferPool pool_;
};

TEST_F(ApplicationWindowsTest, PageCallsGoThroughTheWholeCommandTable) {
  application_.set_events(&events_);
  application_.setup();
  EXPECT_EQ(application_.ring_path(), ring());

  EXPECT_EQ(call("load_preferences")->dump(), R"({"theme":"system","language":null})");
  const auto saved = call("save_preferences", {{"preferences", {{"theme", "dark"}, {"language", "fr"}}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(call("load_preferences")->dump(), R"({"theme":"dark","language":"fr"})");
  EXPECT_TRUE(fs::exists(dir_.path() / L"data" / L"preferences.json"));

  EXPECT_EQ(call("get_auth_origin").value(), Json(std::string(settings::service_origin())));
  EXPECT_EQ(call("no_such_command").error(), Json("command no_such_command not found"));
  EXPECT_EQ(call("get_virtual_camera_status")->dump(),
            R"({"state":"notInstalled","detail":"the media source is registered but no camera is running"})");
  // The sign-in's and the updater's commands are in the table too (nobody signed in; this build has
  // no update key).
  const auto session = call("auth:get_session", {{"cachedOnly", true}});
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, Json(nullptr));
  EXPECT_EQ(call("shell:update_check").error(), Json("updates are turned off: this build has no update public key"));
}

TEST_F(ApplicationWindowsTest, ReadyInstallsTheCameraOnceAndExitStopsTheOutput) {
  application_.set_events(&events_);
  application_.setup();
  application_.ready();
  const auto event = events_.first(test::kGuard);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->first, "virtual-camera-status");
  EXPECT_EQ(event->second.dump(), R"({"state":"installed","detail":null})");
  EXPECT_EQ(api_->creations, 1);
  EXPECT_EQ(call("get_virtual_camera_status")->dump(), R"({"state":"installed","detail":null})");

  RingReader reader(ring());
  ASSERT_NO_FATAL_FAILURE(stream_a_frame(reader));
  std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2);

  application_.exit();
  EXPECT_FALSE(reader.read_latest(frame, 1280, 720).has_value()) << "the ring still offers a frame after exit";
  EXPECT_EQ(post_frame(1280 * 720 * 4).status, 409);
  EXPECT_EQ(events_.all().size(), 1u) << "Ready emits the camera's status once";
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().message, "Application starting up");
  EXPECT_EQ(records.back().message, "Application exiting");
}

// The page's process ends (WebView2's ProcessFailed): the stream it fed stops before the page loads
// again, and the reloaded page starts a new one.
TEST_F(ApplicationWindowsTest, PageEndedStopsTheStreamThePageFed) {
  application_.set_events(&events_);
  application_.setup();
  application_.ready();
  ASSERT_TRUE(events_.first(test::kGuard));
  application_.page_ended();  // no stream: nothing to stop
  EXPECT_EQ(call("get_virtual_camera_status")->dump(), R"({"state":"installed","detail":null})");

  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    RingReader reader(ring());
    ASSERT_NO_FATAL_FAILURE(stream_a_frame(reader));
    std::vector<std::uint8_t> frame(1280 * 720 * 3 / 2);

    application_.page_ended();
    EXPECT_EQ(call("get_virtual_camera_status")->dump(), R"({"state":"installed","detail":null})");
    EXPECT_EQ(post_frame(1280 * 720 * 4).status, 409) << "the ended page's stream still takes frames";
    EXPECT_FALSE(reader.read_latest(frame, 1280, 720).has_value()) << "the ring still offers a frame";
  }
  std::size_t stops = 0;
  for (const auto& record : log_.records()) {
    if (record.message == "The page's process ended: stopping its virtual camera stream") ++stops;
  }
  EXPECT_EQ(stops, 2u);
}

TEST_F(ApplicationWindowsTest, AHandedOverLinkReachesTheSignInClientAndIsNeverLogged) {
  application_.set_events(&events_);
  application_.setup();
  SignInDeepLinks links(application_);
  links.handle_deep_link("com.mirelvanta.desktop://auth/callback?code=secret-code&state=s");
  bool ignored = false;
  for (int i = 0; i < 3000 && !ignored; ++i) {  // the client takes it on its own thread
    ignored = log_.count(log::Level::Info, "Sign-in link ignored: no sign-in in progress") == 1;
    if (!ignored) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ignored);
  EXPECT_EQ(log_.count(log::Level::Info, "Deep link received"), 1);
  for (const auto& record : log_.records()) EXPECT_EQ(record.line.find("secret-code"), std::string::npos) << record.line;
}

// An install that handed the update to the setup ends the program through its quit, once, after the
// page has its answer; a refused one, or any other command, leaves it running.
TEST(ApplicationWindowsUpdateEnd, TheProgramEndsAfterAnsweringAnInstallThatStartedTheSetup) {
  struct Case {
    std::string command;
    bool ends;
  };
  for (const Case& c : std::vector<Case>{{"shell:update_install", true}, {"refused_install", false}, {"load_preferences", false}}) {
    SCOPED_TRACE(c.command);
    test::TempDir dir;
    tasks::TaskRuntime runtime;
    auto started = std::make_shared<std::atomic<bool>>(false);
    PlatformPieces pieces = platform_pieces();
    pieces.make_device = [](const fs::path&) {
      return windows_camera::make_windows_camera_device(std::make_shared<SubstituteCameraApi>());
    };
    pieces.make_updates = [started](EventEmitter*) {
      UpdateCommands updates;
      updates.commands.push_back({"shell:update_install", {}, dispatch::Execution::Task,
                                  [started](const dispatch::Arguments&) -> CommandResult {
                                    *started = true;
                                    return CommandResult{Json{{"installed", false}}};
                                  }});
      updates.commands.push_back({"refused_install", {}, dispatch::Execution::Task,
                                  [](const dispatch::Arguments&) { return dispatch::text_error("refused"); }});
      updates.program_must_end = [started] { return started->load(); };
      return updates;
    };
    Application application(runtime, std::move(pieces),
                            [data = dir.path() / L"data"] { return std::expected<fs::path, std::string>(data); });
    std::mutex mutex;
    std::vector<std::string> order;
    application.set_quit([&] {
      std::lock_guard lock(mutex);
      order.push_back("quit");
    });
    application.setup();
    auto commands = application.command_handler();
    for (int i = 0; i < 2; ++i) {  // a second answer asks for no second quit
      test::Replies replies;
      commands(c.command, Json::object(), [&, reply = replies.reply()](CommandResult result) {
        {
          std::lock_guard lock(mutex);
          order.push_back("answer");
        }
        reply(std::move(result));
      });
      replies.next();
    }
    runtime.shutdown();  // the quit, if any, follows the answer on the same task
    const std::vector<std::string> expected =
        c.ends ? std::vector<std::string>{"answer", "quit", "answer"} : std::vector<std::string>{"answer", "answer"};
    EXPECT_EQ(order, expected);
    application.exit();
  }
}

TEST(ApplicationWindowsPieces, ThePlatformsPiecesAreTheWindowsOnes) {
  auto pieces = platform_pieces();
  ASSERT_TRUE(pieces.make_device);
  ASSERT_TRUE(pieces.make_updates);
  EXPECT_EQ(pieces.notifications, nullptr);  // the notification area's balloon, as the table makes it
}

}  // namespace
}  // namespace mirelvanta::app
