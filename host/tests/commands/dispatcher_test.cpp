/*
 * Drives the dispatcher with the real host command table over services that only count how often
 * they are touched, so a refused request can be shown never to have reached a command body. The
 * fixture joins those counters, a temporary data directory, a worker runtime and a dispatcher;
 * tests send JSON text in and check the reply. They cover argument decoding and its exact error
 * texts, the thread a reply arrives on, the optional poster, throwing bodies and shutdown. A
 * separate test builds its own runtime to show that commands overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "common/thread_name.hpp"
#include "dispatch/host_commands.hpp"
#include "settings/build_settings.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta::dispatch {
namespace {

using test::LogCapture;
using test::TempDir;

// Counts every way a command body could touch the host: the data directory (both stores), the
// notification service and the five virtual camera bodies.
struct Touches {
  // The counters are atomic because task commands raise them on worker threads while the test
  // thread reads them. The vector has no such protection: it is read only after call() has
  // received the reply, which orders the write before the read.
  std::atomic<int> data_dir{0};
  std::atomic<int> notifications{0};
  std::atomic<int> camera{0};
  std::vector<std::uint32_t> stream_args;  // the last decoded start arguments
  int total() const { return data_dir + notifications + camera; }
};

class RecordingNotifications final : public NotificationService {
 public:
  // Keeps a reference, so the Touches object must outlive the service and every dispatcher whose
  // table holds it.
  explicit RecordingNotifications(Touches& touches) : touches_(touches) {}
  std::expected<void, std::string> show(std::string_view, const std::optional<std::string>&) override {
    ++touches_.notifications;
    return {};
  }

 private:
  Touches& touches_;
};

// Builds services whose callbacks refer to the caller's Touches, which must therefore outlive the
// command table made from them.
HostCommandServices recording_services(Touches& touches, const std::filesystem::path& data_dir) {
  HostCommandServices services;
  // The path is captured by value because the parameter is a reference that may not outlive this
  // function, while the callback is called later. Both stores find their files through this
  // callback, so one counter covers preferences and recovery data.
  services.data_dir = [&touches, data_dir]() -> std::expected<std::filesystem::path, std::string> {
    ++touches.data_dir;
    return data_dir;
  };
  services.notifications = std::make_shared<RecordingNotifications>(touches);
  const auto status = [&touches]() -> CommandResult {
    ++touches.camera;
    return nlohmann::ordered_json{{"state", "installed"}, {"detail", nullptr}};
  };
  // Four of the five slots share one lambda, so these tests can tell that a camera body ran but
  // not which of the four it was. The stream start has its own lambda because its decoded
  // arguments are checked too.
  services.virtual_camera = {status, status, status,
                             [&touches](std::uint32_t w, std::uint32_t h, std::uint32_t fps) -> CommandResult {
                               ++touches.camera;
                               touches.stream_args = {w, h, fps};
                               return nlohmann::ordered_json{{"state", "streaming"}, {"detail", nullptr}};
                             },
                             status};
  return services;
}

// Calls and waits for the reply, wherever it is delivered.
CommandResult call(const Dispatcher& dispatcher, std::string_view command, std::string_view args) {
  std::promise<CommandResult> promise;
  auto future = promise.get_future();
  // A synchronous command has already filled the promise when dispatch returns, while a task
  // command fills it later from a worker. Waiting on the future serves both cases.
  dispatcher.dispatch(command, args, [&promise](CommandResult result) { promise.set_value(std::move(result)); });
  // The bounded wait turns a lost reply into a test failure instead of a hang. The text error
  // gives the caller a result it can still inspect.
  if (future.wait_for(test::kGuard) != std::future_status::ready) {
    ADD_FAILURE() << "no reply to " << command;
    return text_error("no reply");
  }
  return future.get();
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Declaration order matters: the dispatcher's initialiser uses temp_, touches_ and runtime_, so
  // they have to be declared before it. Destruction runs the other way, so the dispatcher goes
  // before the runtime and the counters it refers to.
  TempDir temp_;
  Touches touches_;
  LogCapture log_;
  tasks::TaskRuntime runtime_{tasks::RuntimeOptions{.workers = 4}};
  Dispatcher dispatcher_{host_command_table(recording_services(touches_, temp_.path())), runtime_};
};

TEST_F(DispatcherTest, TheTableIsClosed) {
  // Compares the whole list, so an added, dropped, renamed or reordered command fails here and has
  // to be entered on purpose.
  EXPECT_EQ(dispatcher_.command_names(),
            (std::vector<std::string>{"load_preferences", "save_preferences", "send_native_notification",
                                      "save_emergency_data", "load_emergency_data", "cleanup_old_recovery_files",
                                      "get_virtual_camera_status", "install_virtual_camera", "uninstall_virtual_camera",
                                      "start_virtual_camera_stream", "stop_virtual_camera_stream", "get_auth_origin"}));
}

struct RejectCase {
  const char* command;
  const char* args;
  const char* message;
};

// DispatcherTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RejectTest : public DispatcherTest, public ::testing::WithParamInterface<RejectCase> {};

// Each case checks the exact text of the reply and that no service was touched. The directory
// check also catches a file written there without going through the counted callback.
TEST_P(RejectTest, IsAnsweredWithATextErrorAndTheBodyNeverRuns) {
  const auto& c = GetParam();
  const auto result = call(dispatcher_, c.command, c.args);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_string()) << result.error().dump();
  EXPECT_EQ(result.error().get<std::string>(), c.message);
  EXPECT_EQ(touches_.total(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

constexpr char kStart[] = "start_virtual_camera_stream";
// 200 arrays, one inside the other. The brackets balance, so the text is valid JSON and can be
// refused only for its depth, not for its syntax.
const std::string kDeep = std::string(200, '[') + std::string(200, ']');

// Command names match by case, and an empty name leaves two spaces in its message. For numbers,
// the form counts as well as the value: 3e1 equals 30 but is parsed as a floating-point number and
// refused. 4294967296 is 2^32, one past the largest accepted value, and -18446744073709551616 is
// -2^64, which fits no 64-bit integer and so is reported as a double. The last case contains the
// JSON library's own parse message, so a change of wording there shows up here.
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, RejectTest,
    ::testing::Values(
        RejectCase{"not_a_command", "{}", "command not_a_command not found"},
        RejectCase{"LOAD_PREFERENCES", "{}", "command LOAD_PREFERENCES not found"},
        RejectCase{"", "{}", "command  not found"},
        RejectCase{"load_preferences", "[]", "invalid args for command `load_preferences`: expected an object, got an array"},
        RejectCase{"cleanup_old_recovery_files", "5", "invalid args for command `cleanup_old_recovery_files`: expected an object, got 5"},
        RejectCase{"get_auth_origin", "\"x\"", "invalid args for command `get_auth_origin`: expected an object, got a string"},
        RejectCase{"save_preferences", "{}", "command save_preferences missing required key preferences"},
        RejectCase{"save_preferences", R"({"preferences": "dark"})",
                   "invalid args `preferences` for command `save_preferences`: invalid type: expected an object"},
        RejectCase{"save_preferences", R"({"preferences": {"language": "fr"}})",
                   "invalid args `preferences` for command `save_preferences`: missing field `theme`"},
        RejectCase{"save_preferences", R"({"preferences": {"theme": 1}})",
                   "invalid args `preferences` for command `save_preferences`: invalid type for `theme`: expected a string"},
        RejectCase{"save_preferences", R"({"preferences": {"theme": "dark", "language": 2}})",
                   "invalid args `preferences` for command `save_preferences`: invalid type for `language`: expected a string or null"},
        RejectCase{"send_native_notification", "{}", "command send_native_notification missing required key title"},
        RejectCase{"send_native_notification", R"({"title": 5})",
                   "invalid args `title` for command `send_native_notification`: expected a string, got 5"},
        RejectCase{"send_native_notification", R"({"title": null, "body": "b"})",
                   "invalid args `title` for command `send_native_notification`: expected a string, got null"},
        RejectCase{"send_native_notification", R"({"title": "t", "body": 5})",
                   "invalid args `body` for command `send_native_notification`: expected a string or null, got 5"},
        RejectCase{"send_native_notification", R"({"title": "t", "body": ["b"]})",
                   "invalid args `body` for command `send_native_notification`: expected a string or null, got an array"},
        RejectCase{"save_emergency_data", R"({"filename": "x"})", "command save_emergency_data missing required key data"},
        RejectCase{"save_emergency_data", R"({"data": 1})", "command save_emergency_data missing required key filename"},
        RejectCase{"save_emergency_data", R"({"filename": 7, "data": 1})",
                   "invalid args `filename` for command `save_emergency_data`: expected a string, got 7"},
        RejectCase{"load_emergency_data", "{}", "command load_emergency_data missing required key filename"},
        RejectCase{"load_emergency_data", R"({"filename": {"a": 1}})",
                   "invalid args `filename` for command `load_emergency_data`: expected a string, got an object"},
        RejectCase{kStart, R"({"width": 1280, "height": 720})", "command start_virtual_camera_stream missing required key fps"},
        RejectCase{kStart, R"({"height": 720, "fps": 30})", "command start_virtual_camera_stream missing required key width"},
        RejectCase{kStart, R"({"width": -1, "height": 720, "fps": 30})",
                   "invalid args `width` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got -1"},
        RejectCase{kStart, R"({"width": 1280, "height": 4294967296, "fps": 30})",
                   "invalid args `height` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got 4294967296"},
        RejectCase{kStart, R"({"width": 1280, "height": 720, "fps": 29.97})",
                   "invalid args `fps` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got 29.97"},
        RejectCase{kStart, R"({"width": 1280, "height": 720, "fps": 3e1})",
                   "invalid args `fps` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got 30.0"},
        RejectCase{kStart, R"({"width": 1280, "height": 720, "fps": "30"})",
                   "invalid args `fps` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got a string"},
        RejectCase{kStart, R"({"width": true, "height": 720, "fps": 30})",
                   "invalid args `width` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got a boolean"},
        RejectCase{kStart, R"({"width": null, "height": 720, "fps": 30})",
                   "invalid args `width` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got null"},
        RejectCase{kStart, R"({"width": 1280, "height": 720, "fps": -18446744073709551616})",
                   "invalid args `fps` for command `start_virtual_camera_stream`: expected an unsigned 32-bit integer, got -1.8446744073709552e+19"},
        RejectCase{"load_preferences", "{", "invalid args for command `load_preferences`: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"}));

TEST_F(DispatcherTest, ArgumentsNestedTooDeeplyAreRefused) {
  // The surrounding object adds a level to the 200 arrays, 201 in all against a limit of 128.
  const std::string args = R"({"filename": "x", "data": )" + kDeep + "}";
  const auto result = call(dispatcher_, "save_emergency_data", args);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get<std::string>(),
            "invalid args for command `save_emergency_data`: recursion limit exceeded: more than 128 nested arrays or objects");
  EXPECT_EQ(touches_.total(), 0);
}

TEST_F(DispatcherTest, UnsignedBoundsAreDecodedExactly) {
  // 0 and 4294967295 (2^32 - 1) are the two ends of the accepted range, so neither may be refused,
  // wrapped or clamped. The unknown key must not cause an error.
  auto result = call(dispatcher_, kStart, R"({"width": 0, "height": 4294967295, "fps": 30, "extra": "ignored"})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(touches_.stream_args, (std::vector<std::uint32_t>{0, 4294967295u, 30}));
}

TEST_F(DispatcherTest, ATextOrNullArgumentMayBeLeftOut) {
  // A missing body and an explicit null are both accepted and both reach the service, hence the
  // count of 2. The title has no such freedom: the reject cases refuse it when missing or null.
  ASSERT_TRUE(call(dispatcher_, "send_native_notification", R"({"title": "t"})").has_value());
  ASSERT_TRUE(call(dispatcher_, "send_native_notification", R"({"title": "t", "body": null})").has_value());
  EXPECT_EQ(touches_.notifications, 2);
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerOnTheCallingThreadBeforeDispatchReturns) {
  for (const char* command : {"get_virtual_camera_status", "install_virtual_camera", "uninstall_virtual_camera",
                              "stop_virtual_camera_stream", "get_auth_origin"}) {
    // Stays empty until the callback runs. It is checked straight after dispatch with no wait, so
    // a reply delivered later, even on this same thread, would fail the test.
    std::optional<std::thread::id> replied_on;
    dispatcher_.dispatch(command, "{}", [&](CommandResult result) {
      EXPECT_TRUE(result.has_value());
      replied_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(replied_on.has_value()) << command;
    EXPECT_EQ(*replied_on, std::this_thread::get_id());
  }
}

TEST_F(DispatcherTest, GetAuthOriginAnswersTheBuildOriginOnEveryCall) {
  const auto first = call(dispatcher_, "get_auth_origin", "{}");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get<std::string>(), settings::service_origin());
  // Arguments of null are accepted like an empty object here, whereas the reject cases show that a
  // string is refused for the same command.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*call(dispatcher_, "get_auth_origin", "null"), *first);
}

TEST_F(DispatcherTest, TaskCommandsRunOnTheWorkersAndReplyThroughThePoster) {
  std::atomic<int> posted{0};
  // The third constructor argument receives each finished reply as a closure to run. This poster
  // runs it at once on the thread that called it, so the reply callback sees the worker's thread
  // name.
  Dispatcher posting(host_command_table(recording_services(touches_, temp_.path())), runtime_,
                     [&posted](std::function<void()> deliver) {
                       // Counted before the delivery: the delivery releases the waiting test,
                       // which then reads the count.
                       ++posted;
                       deliver();
                     });
  std::promise<std::string> thread_name;
  posting.dispatch("load_preferences", "{}", [&](CommandResult result) {
    EXPECT_TRUE(result.has_value());
    thread_name.set_value(current_thread_name());
  });
  auto future = thread_name.get_future();
  ASSERT_EQ(future.wait_for(test::kGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), platform_thread_name(tasks::kWorkerThreadName));
  EXPECT_EQ(posted, 1);
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredWithATextError) {
  std::vector<CommandDefinition> table;
  // The two entries cover both ways of running a body and both kinds of throw. A std::exception
  // adds its what() text to the reply; the int thrown by the second has no text, so that message
  // ends at "failed". Neither may escape into the worker or the caller of dispatch.
  table.push_back({"explode", {}, Execution::Task, [](const Arguments&) -> CommandResult {
                     throw std::runtime_error("boom");
                   }});
  table.push_back({"explode_now", {}, Execution::Synchronous, [](const Arguments&) -> CommandResult { throw 42; }});
  Dispatcher dispatcher(std::move(table), runtime_);
  EXPECT_EQ(call(dispatcher, "explode", "{}").error(), "command explode failed: boom");
  EXPECT_EQ(call(dispatcher, "explode_now", "{}").error(), "command explode_now failed");
}

TEST_F(DispatcherTest, AfterShutdownTaskCommandsAreRefused) {
  // Once the runtime has stopped, a task command must still get its reply, here a refusal, rather
  // than being dropped without an answer.
  runtime_.shutdown();
  const auto result = call(dispatcher_, "load_preferences", "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "command load_preferences refused: the host is shutting down");
  EXPECT_EQ(touches_.total(), 0);
}

// Several asynchronous commands are in flight at once: each holds its worker until all have started.
TEST(DispatcherConcurrency, SeveralTaskCommandsAreInFlightAtOnce) {
  // The same number sets the latch, the workers and the requests. With fewer workers or fewer
  // requests than the latch expects, it would never open and the bodies would block.
  constexpr int kInFlight = 4;
  class GatedNotifications final : public NotificationService {
   public:
    std::latch all_started{kInFlight};
    std::expected<void, std::string> show(std::string_view, const std::optional<std::string>&) override {
      // No body can return until the fourth has arrived. If the commands ran one after another,
      // the first would wait here for the others and the timed wait below would fail.
      all_started.count_down();
      all_started.wait();
      return {};
    }
  };
  LogCapture log;
  auto gated = std::make_shared<GatedNotifications>();
  tasks::TaskRuntime runtime{tasks::RuntimeOptions{.workers = kInFlight}};
  HostCommandServices services;
  // Only the notification service is filled in, because the one command sent here uses nothing
  // else.
  services.notifications = gated;
  Dispatcher dispatcher(host_command_table(std::move(services)), runtime);
  std::vector<std::future<CommandResult>> replies;
  std::vector<std::shared_ptr<std::promise<CommandResult>>> promises;
  for (int i = 0; i < kInFlight; ++i) {
    // Shared ownership lets the callback keep the promise alive after this loop pass has ended,
    // since the reply comes from a worker later.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    replies.push_back(promise->get_future());
    dispatcher.dispatch("send_native_notification", R"({"title": "t", "body": null})",
                        [promise](CommandResult result) { promise->set_value(std::move(result)); });
    promises.push_back(std::move(promise));
  }
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(test::kGuard), std::future_status::ready) << "the commands did not run side by side";
    const auto result = reply.get();
    ASSERT_TRUE(result.has_value());
    // A command with nothing to return answers JSON null, not an empty object.
    EXPECT_TRUE(result->is_null());
  }
}

}  // namespace
}  // namespace mirelvanta::dispatch
