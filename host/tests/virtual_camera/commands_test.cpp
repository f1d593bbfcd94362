#include <gtest/gtest.h>

#include "commands/virtual_camera.hpp"
#include "support.hpp"

namespace mirelvanta {
namespace {

using namespace testing_support;
using nlohmann::ordered_json;
using State = VirtualCameraState;

// Dumped text, so that key order counts as well as content.
std::string text(const CommandResult& result) { return result ? result->dump() : "error " + result.error().dump(); }

// Walks one rig from Installed to Streaming, back to Installed and on to NotInstalled. The refused
// calls in between must leave the state alone, or the later steps would answer differently.
TEST(VirtualCameraCommands, AnswerTheirJsonShapes) {
  OutputRig rig;
  // Opened up front so that a publish could not hold the writer when the stream is stopped further
  // down.
  rig.gate.open();
  EXPECT_EQ(text(commands::get_virtual_camera_status(rig.output)), R"({"state":"installed","detail":null})");
  EXPECT_EQ(text(commands::start_virtual_camera_stream(rig.output, 1280, 720, 30)),
            R"({"state":"streaming","detail":null})");
  EXPECT_EQ(text(commands::install_virtual_camera(rig.output)),
            R"(error {"kind":"invalidState","message":"cannot install while streaming"})");
  EXPECT_EQ(text(commands::uninstall_virtual_camera(rig.output)),
            R"(error {"kind":"invalidState","message":"cannot uninstall while streaming"})");
  // The rig is still streaming here, yet the answer names the format: 25 frames per second is
  // refused as an invalid frame even with a stream running.
  EXPECT_EQ(text(commands::start_virtual_camera_stream(rig.output, 1280, 720, 25)),
            R"(error {"kind":"invalidFrame","message":"unsupported virtual camera format 1280x720@25"})");
  EXPECT_EQ(text(commands::stop_virtual_camera_stream(rig.output)), R"({"state":"installed","detail":null})");
  EXPECT_EQ(text(commands::uninstall_virtual_camera(rig.output)), R"({"state":"notInstalled","detail":null})");
  // The message uses the debug name NotInstalled, while the JSON state of the same status is
  // spelled notInstalled.
  EXPECT_EQ(text(commands::start_virtual_camera_stream(rig.output, 1280, 720, 30)),
            R"(error {"kind":"invalidState","message":"cannot start from NotInstalled"})");
}

// A failed install is answered twice: as the command's own error, and as an error status that
// later queries repeat. A later successful install replaces that status and clears its detail.
TEST(VirtualCameraCommands, AFailedInstallIsKeptAsTheStatusUntilAnInstallSucceeds) {
  LogCapture logs;
  OutputRig rig({}, {State::NotInstalled, "the media source is registered but no camera is running"});
  EXPECT_EQ(text(commands::get_virtual_camera_status(rig.output)),
            R"({"state":"notInstalled","detail":"the media source is registered but no camera is running"})");
  // This scripts one answer only. The second install below finds nothing scripted and gets the
  // device's ordinary success.
  rig.script->script_install(std::unexpected(VirtualCameraError::backend("camera DLL missing: C:\\x\\y.dll")));
  EXPECT_EQ(text(commands::install_virtual_camera(rig.output)),
            R"(error {"kind":"backend","message":"camera DLL missing: C:\\x\\y.dll"})");
  // The detail is the debug form of the error, so the path is escaped twice. One backslash becomes
  // two in the debug text and four in the JSON, whereas the command's error above shows two. The j
  // delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(text(commands::get_virtual_camera_status(rig.output)),
            R"j({"state":"error","detail":"Backend(\"camera DLL missing: C:\\\\x\\\\y.dll\")"})j");
  EXPECT_EQ(text(commands::install_virtual_camera(rig.output)), R"({"state":"installed","detail":null})");
  EXPECT_EQ(rig.script->install_calls, 2);
  EXPECT_EQ(logs.count(log::Level::Info, "Installing virtual camera"), 2);
}

// The unsupported error carries its kind alone, without a message key. It also leaves the status
// at unsupported with a null detail, unlike a backend failure, which turns the status into an
// error.
TEST(VirtualCameraCommands, UnsupportedHasNoMessage) {
  OutputRig rig({}, {State::Unsupported, std::nullopt});
  rig.script->script_uninstall(std::unexpected(VirtualCameraError::unsupported()));
  EXPECT_EQ(text(commands::uninstall_virtual_camera(rig.output)), R"(error {"kind":"unsupported"})");
  EXPECT_EQ(text(commands::get_virtual_camera_status(rig.output)), R"({"state":"unsupported","detail":null})");
}

TEST(VirtualCameraCommands, PoisonedLocksAnswerBackendErrors) {
  OutputRig rig;
  // The sink lock is poisoned first, while the service lock still works, so the start's answer can
  // only come from the sink.
  poison(rig.output.sink());
  EXPECT_EQ(text(commands::start_virtual_camera_stream(rig.output, 1280, 720, 30)),
            R"(error {"kind":"backend","message":"frame sink state poisoned"})");
  // Both locks are poisoned from here on. The stop would touch both, and its answer shows that the
  // service's message is the one reported.
  poison(rig.output.service());
  const std::string service = R"(error {"kind":"backend","message":"virtual camera state poisoned"})";
  EXPECT_EQ(text(commands::get_virtual_camera_status(rig.output)), service);
  EXPECT_EQ(text(commands::install_virtual_camera(rig.output)), service);
  EXPECT_EQ(text(commands::uninstall_virtual_camera(rig.output)), service);
  EXPECT_EQ(text(commands::stop_virtual_camera_stream(rig.output)), service);
}

// Uses the real UnsupportedDevice instead of a scripted one. Install and start fail with different
// kinds: the device refuses the install, while the start is refused because of the state. Stopping
// is no error and returns the unchanged status.
TEST(VirtualCameraCommands, UnsupportedDeviceServesPlatformsWithoutACamera) {
  TempDir dir;
  auto output = VirtualCameraOutput::create(std::make_unique<UnsupportedDevice>(), ring_file(dir));
  EXPECT_EQ(text(commands::get_virtual_camera_status(output)), R"({"state":"unsupported","detail":null})");
  EXPECT_EQ(text(commands::install_virtual_camera(output)), R"(error {"kind":"unsupported"})");
  EXPECT_EQ(text(commands::start_virtual_camera_stream(output, 1280, 720, 30)),
            R"(error {"kind":"invalidState","message":"cannot start from Unsupported"})");
  EXPECT_EQ(text(commands::stop_virtual_camera_stream(output)), R"({"state":"unsupported","detail":null})");
}

// Records what the start-up activation emits.
class RecordingEmitter final : public EventEmitter {
 public:
  // Records before it looks at the failure, so an emit that is made to fail still shows up in the
  // list. The payload is kept as text, which makes key order part of the comparison.
  std::expected<void, std::string> emit_to_all(std::string_view event, const ordered_json& payload) override {
    emitted.emplace_back(std::string(event), payload.dump());
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> emitted;
  // While this is set, every emit is recorded and then answered with this text as its error.
  std::optional<std::string> failure;
};

// Runs the activation once per outcome of the install and expects exactly one event and one log
// record each time. Failures are emitted as a status too, so the receiver hears of them in the
// same way as of a success.
TEST(StartupActivation, InstallsAndEmitsTheStatusOnce) {
  const struct {
    const char* what;
    // Left empty, the device gives its ordinary answer, a successful install.
    std::optional<StatusResult> install;
    VirtualCameraStatus device_now;  // what the device's status query says afterwards
    std::string payload;
    std::pair<log::Level, std::string> line;
  } table[] = {
      {"installed", std::nullopt, {State::Installed, std::nullopt}, R"({"state":"installed","detail":null})",
       {log::Level::Info, "Camera activation state: Installed"}},
      // The emitted status of a camera awaiting approval is the device's answer at that moment.
      {"awaiting approval", VirtualCameraStatus{State::AwaitingApproval, std::nullopt},
       {State::AwaitingApproval, "approve the camera in the system settings"},
       R"({"state":"awaitingApproval","detail":"approve the camera in the system settings"})", {log::Level::Info, "Camera activation state: AwaitingApproval"}},
      {"backend failure", std::unexpected(VirtualCameraError::backend("machine-wide camera registration is missing")),
       {State::NotInstalled, std::nullopt},
       R"j({"state":"error","detail":"Backend(\"machine-wide camera registration is missing\")"})j",
       {log::Level::Warn, R"(Camera activation could not complete: Backend("machine-wide camera registration is missing"))"}},
      {"unsupported", std::unexpected(VirtualCameraError::unsupported()), {State::Unsupported, std::nullopt},
       R"({"state":"unsupported","detail":null})",
       {log::Level::Warn, "Camera activation could not complete: Unsupported"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    LogCapture logs;
    OutputRig rig;
    // This asks whether the row scripts an answer at all, not whether that answer is a success. A
    // row holding an error enters the branch as well.
    if (row.install) rig.script->script_install(*row.install);
    // Set after the rig is built, so it is not the status the rig was created from. In the backend
    // failure row the device now says NotInstalled, yet the payload must be the error: the stored
    // failure wins over the device's answer.
    rig.script->set_status(row.device_now);
    RecordingEmitter events;
    rig.output.activate(events);
    // Must hold before the first element is read, hence an assertion that ends the test.
    ASSERT_EQ(events.emitted.size(), 1u);
    EXPECT_EQ(events.emitted[0].first, "virtual-camera-status");
    EXPECT_EQ(events.emitted[0].second, row.payload);
    const auto records = logs.records();
    // One record in total, so the "Installing virtual camera" line that the install command logs
    // must not appear on this path.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, row.line.first);
    EXPECT_EQ(records[0].message, row.line.second);
    EXPECT_EQ(records[0].target, "mirelvanta_app_lib::virtual_camera::service");
  }
}

// With the service lock poisoned there is no status to report, so the activation logs an error and
// stops. The install count of zero shows that it gives up before the device is asked.
TEST(StartupActivation, APoisonedLockIsLoggedAndNothingIsEmitted) {
  LogCapture logs;
  OutputRig rig;
  poison(rig.output.service());
  RecordingEmitter events;
  rig.output.activate(events);
  EXPECT_TRUE(events.emitted.empty());
  EXPECT_EQ(logs.count(log::Level::Error, "Virtual camera state is poisoned"), 1);
  EXPECT_EQ(rig.script->install_calls, 0);
}

// The emit comes after the install and cannot undo it: the failure is only logged as a warning,
// and the stored status stays Installed.
TEST(StartupActivation, AFailedEmitIsLogged) {
  LogCapture logs;
  OutputRig rig;
  RecordingEmitter events;
  events.failure = "main window is gone";
  rig.output.activate(events);
  EXPECT_EQ(logs.count(log::Level::Warn, "Failed to emit virtual camera status: main window is gone"), 1);
  EXPECT_EQ(rig.stored(), (VirtualCameraStatus{State::Installed, std::nullopt}));
}

}  // namespace
}  // namespace mirelvanta
