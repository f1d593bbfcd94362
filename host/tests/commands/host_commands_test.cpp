// The command table over the real stores and the real virtual camera output: what the page sees.

#include <gtest/gtest.h>

#include <future>

#include "dispatch/host_commands.hpp"
#include "dispatch/virtual_camera_binding.hpp"
#include "support/host_test_support.hpp"
#include "virtual_camera/device_controller.hpp"

namespace mirelvanta::dispatch {
namespace {

using test::LogCapture;
using test::read_file;
using test::TempDir;

// Takes arguments as a parsed value, so the JSON text parser is not involved. A {} passed by the
// tests below builds a null value, not an empty object, and commands without required keys accept
// it.
CommandResult call(const Dispatcher& dispatcher, std::string_view command, const nlohmann::json& args) {
  std::promise<CommandResult> promise;
  auto future = promise.get_future();
  dispatcher.dispatch_value(command, args, [&promise](CommandResult result) { promise.set_value(std::move(result)); });
  if (future.wait_for(test::kGuard) != std::future_status::ready) return text_error("no reply");
  return future.get();
}

// A device that installs and counts what it is asked.
class CountingDevice final : public DeviceController {
 public:
  // The counter is shared because the device itself is handed over to the output; the test keeps
  // its own pointer to read the count.
  explicit CountingDevice(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  std::expected<VirtualCameraStatus, VirtualCameraError> install() override {
    ++*calls_;
    return VirtualCameraStatus{VirtualCameraState::Installed, std::nullopt};
  }
  std::expected<VirtualCameraStatus, VirtualCameraError> uninstall() override {
    ++*calls_;
    return VirtualCameraStatus{VirtualCameraState::NotInstalled, std::nullopt};
  }
  // Answers NotInstalled even after an install. A command reply of "installed" therefore cannot
  // have come from this answer.
  VirtualCameraStatus status() override {
    ++*calls_;
    return {VirtualCameraState::NotInstalled, std::nullopt};
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

class HostCommandsTest : public ::testing::Test {
 protected:
  // The initialiser reads device_calls_ and temp_, which works because both are declared before
  // output_; members are built in declaration order.
  HostCommandsTest()
      : output_(VirtualCameraOutput::create(std::make_unique<CountingDevice>(device_calls_), temp_ / "vcam-ring.bin")) {}

  // The fixture does not create this directory, so the first load finds no stored file and the
  // first save has to work without an existing directory.
  std::filesystem::path data_dir() const { return temp_ / "data"; }
  HostCommandServices services() {
    HostCommandServices services;
    services.data_dir = [dir = data_dir()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    services.virtual_camera = bind_virtual_camera(output_);
    return services;
  }

  TempDir temp_;
  LogCapture log_;
  std::shared_ptr<std::atomic<int>> device_calls_ = std::make_shared<std::atomic<int>>(0);
  VirtualCameraOutput output_;
  tasks::TaskRuntime runtime_;
  // Has to come last: services() binds output_ and reads temp_, and the dispatcher also needs the
  // runtime.
  Dispatcher dispatcher_{host_command_table(services()), runtime_};
};

TEST_F(HostCommandsTest, PreferencesRoundTripWithTheirKeyOrder) {
  // The replies are compared as text, so key order counts. With nothing stored yet, the defaults
  // come back; later the pair sent with language first returns with theme first.
  EXPECT_EQ(call(dispatcher_, "load_preferences", {})->dump(), R"({"theme":"system","language":null})");
  const auto saved = call(dispatcher_, "save_preferences", {{"preferences", {{"language", "fr"}, {"theme", "dark"}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(call(dispatcher_, "load_preferences", {})->dump(), R"({"theme":"dark","language":"fr"})");
  // "Dark" is a string, so it passes argument decoding; the theme check that follows compares by
  // case and refuses it.
  EXPECT_EQ(call(dispatcher_, "save_preferences", {{"preferences", {{"theme", "Dark"}}}}).error(),
            "Invalid theme: must be 'light', 'dark', or 'system'");
}

TEST_F(HostCommandsTest, SavePreferencesWithoutItsKeyLeavesTheStoredFileUntouched) {
  ASSERT_TRUE(call(dispatcher_, "save_preferences", {{"preferences", {{"theme", "light"}}}}).has_value());
  const std::string before = read_file(data_dir() / "preferences.json");
  // The theme sits at the top level instead of under "preferences". The bytes of the file are
  // compared afterwards, so even a rewrite with different contents would be noticed.
  const auto result = call(dispatcher_, "save_preferences", {{"theme", "dark"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "command save_preferences missing required key preferences");
  EXPECT_EQ(read_file(data_dir() / "preferences.json"), before);
}

TEST_F(HostCommandsTest, EmergencyDataComesBackWithSortedKeys) {
  // Both levels arrive out of order, b before a and d before c, so the nested object is checked as
  // well as the outer one.
  const auto data = nlohmann::json::parse(R"({"b": 1, "a": {"d": [], "c": "x"}})");
  ASSERT_TRUE(call(dispatcher_, "save_emergency_data", {{"filename", "crash-1712345678901"}, {"data", data}}).has_value());
  const auto loaded = call(dispatcher_, "load_emergency_data", {{"filename", "crash-1712345678901"}});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->dump(), R"({"a":{"c":"x","d":[]},"b":1})");
}

TEST_F(HostCommandsTest, RecoveryErrorsCrossAsTaggedObjects) {
  // Errors of the recovery store arrive as objects with a type, unlike the plain strings used for
  // missing or malformed arguments.
  EXPECT_EQ(call(dispatcher_, "load_emergency_data", {{"filename", "never"}}).error().dump(), R"({"type":"FileNotFound"})");
  // Written as JSON, the string takes its 10485760 characters plus two quotes, 10485762 bytes,
  // which is just over the limit named in the reply.
  EXPECT_EQ(call(dispatcher_, "save_emergency_data", {{"filename", "big"}, {"data", std::string(10485760, 'x')}})
                .error()
                .dump(),
            R"({"type":"DataTooLarge","max_bytes":10485760})");
  EXPECT_EQ(call(dispatcher_, "load_emergency_data", {{"filename", "a b"}}).error().dump(),
            R"({"type":"ValidationError","message":"Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed"})");
  // Nothing was stored by the calls above, since each of them failed, so the answer is 0.
  const auto cleaned = call(dispatcher_, "cleanup_old_recovery_files", {});
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->dump(), "0");
}

TEST_F(HostCommandsTest, VirtualCameraCommandsReachTheOutput) {
  // The count is taken first because building the output may already have asked the device
  // something; only growth from here on shows that the command reached it.
  const int before = *device_calls_;
  const auto installed = call(dispatcher_, "install_virtual_camera", {});
  ASSERT_TRUE(installed.has_value()) << installed.error().dump();
  EXPECT_EQ(installed->dump(), R"({"state":"installed","detail":null})");
  EXPECT_GT(*device_calls_, before);
}

TEST_F(HostCommandsTest, AStreamStartWithAMissingFpsFailsBeforeTheServiceIsTouched) {
  // Installing first means that the refusal below cannot be put down to a missing camera, and the
  // count read afterwards leaves out the calls made by the install.
  ASSERT_TRUE(call(dispatcher_, "install_virtual_camera", {}).has_value());
  const int before = *device_calls_;
  const auto result = call(dispatcher_, "start_virtual_camera_stream", {{"width", 1280}, {"height", 720}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "command start_virtual_camera_stream missing required key fps");
  EXPECT_EQ(*device_calls_, before);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "vcam-ring.bin"));  // no stream, no ring
  EXPECT_EQ(call(dispatcher_, "get_virtual_camera_status", {})->dump(), R"({"state":"installed","detail":null})");
}

}  // namespace
}  // namespace mirelvanta::dispatch
