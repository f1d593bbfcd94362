// Native notifications against a real D-Bus session: a private dbus-daemon started for this test
// process, and a minimal org.freedesktop.Notifications service on its own bus connection that records
// each Notify call.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/notifications.hpp"
#include "support/host_test_support.hpp"

namespace mirelvanta {
namespace {

using test::LogCapture;
using test::TempDir;

constexpr std::string_view kTarget = kNotificationsLogTarget;

// A session bus of our own: no activatable services, so nothing answers unless the test does.
class PrivateBus {
 public:
  // Writes a bus configuration, starts dbus-daemon on it and reads the address from the child's
  // stdout. A failure on the way leaves address_ empty, which SetUpTestSuite checks: a failed pipe
  // returns early, and a failed fork or exec ends the pipe without a line.
  PrivateBus() {
    const auto config = dir_.path() / "session.conf";
    test::write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                                 "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end, so --print-address reaches the parent.
    // --nofork keeps the daemon in this very process, so pid_ stays the one to signal and reap.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string config_arg = "--config-file=" + config.string();
      ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed above; with it open, a child that dies before
    // printing would leave this loop waiting. It ends at the newline or at end of file.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    address_ = line;
  }
  // waitpid returns after the daemon has ended, and dir_ is destroyed after this body, so the
  // socket's directory is not removed under a running daemon.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  // Stays -1 when nothing was forked. The destructor must not pass that to kill, where -1
  // addresses every process the caller may signal.
  pid_t pid_ = -1;
  std::string address_;
};

// One recorded Notify call, copied out of the D-Bus message. on_call fills the fields by position,
// and their order differs from the wire order, where the icon comes before the summary.
struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;
  std::size_t actions = 0;
};

// GDBus checks incoming calls against this description. The in-arguments of Notify spell
// susssasa{sv}i, the same types in the same order as the format string on_call unpacks, so the two
// must change together.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The notification server: its own connection and main loop thread; owns the well-known name.
class FakeNotificationServer {
 public:
  // Returns once run() has reported success or failure, or after test::kGuard if it reports
  // neither, so tests ask owns_name() first. The thread starts in the body because by then the
  // members declared after thread_, which run() uses, are initialized.
  explicit FakeNotificationServer(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, test::kGuard, [this] { return owned_ || failed_; });
  }
  ~FakeNotificationServer() { stop(); }

  bool owns_name() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // Makes Notify never answer, like a hung notification daemon (answered only when the server stops).
  void hang() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  // Makes Notify answer this D-Bus error message instead of an id.
  void refuse_with(std::string message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
  }
  std::vector<NotifyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      // The lock keeps loop_ alive while the quit source is attached, since run() drops its
      // reference under the same lock. A null loop_ leaves nothing to quit, for example after a
      // failed connection.
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) {
        // Runs inside the server's loop, so that a quit sent before the loop starts is not lost.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source, [](gpointer loop) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(source, g_main_loop_get_context(loop_));
        g_source_unref(source);
      }
    }
    // Joined outside the lock: run() takes mutex_ once more on its way out and would deadlock
    // against a joiner holding it.
    thread_.join();
  }

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls for a registered object in the context that was the thread default at
    // registration. Pushing it first makes on_call run on this thread, inside the loop below.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint registration = 0;
    if (connection != nullptr) {
      static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name owned finds the
      // object already there.
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                       node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      // Stays 0 when RequestName fails, so a missing reply and a name held by somebody else both
      // end as not owned.
      guint32 result = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      // The flags and loop_ are set in one locked step, so whoever sees owned_ true also finds a
      // loop to quit.
      std::lock_guard lock(mutex_);
      owned_ = result == 1;  // primary owner
      failed_ = !owned_;
      loop_ = g_main_loop_new(context, FALSE);
    } else {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    if (error != nullptr) g_error_free(error);
    ready_.notify_all();
    // Read without the lock because no other thread writes owned_ and loop_. Blocks until stop()
    // quits the loop; without the name it goes straight to the cleanup.
    if (owned_) g_main_loop_run(loop_);
    // Calls parked by hang() get an error while the connection is still open. Answering also gives
    // up the reference to the invocation.
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.Notifications.Error.Stopped", "stopped");
    }
    held_.clear();
    if (connection != nullptr) {
      g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(node);
    {
      std::lock_guard lock(mutex_);
      owned_ = false;
      if (loop_ != nullptr) g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Answers one method call. Each branch must complete the invocation once or park it, because the
  // return functions consume it. self_pointer is the server registered in run().
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<FakeNotificationServer*>(self_pointer);
    const std::string name{method};
    if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "mirelvanta", "1", "1.2"));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      // The &s formats borrow pointers into parameters instead of copying, so the texts are copied
      // into NotifyCall before the handler returns. The two iterators are owned here and must be
      // freed.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      NotifyCall call{app, summary, body, icon, g_variant_iter_n_children(actions)};
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::optional<std::string> refusal;
      bool hang = false;
      {
        // The call is recorded before the answer goes out, so a test whose send has returned finds
        // it in calls(). The settings are copied under the lock and the reply is sent without it.
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        refusal = self->refusal_;
        hang = self->hang_;
        ++self->next_id_;
      }
      // Hanging wins over a refusal when both are set.
      if (hang) {
        self->held_.push_back(invocation);  // only the server's thread touches it
      } else if (refusal) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                   refusal->c_str());
      } else {
        // The counter was raised above, so the first id is 1; the specification rules out 0 as an
        // id.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id_));
      }
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  bool failed_ = false;
  GMainLoop* loop_ = nullptr;
  std::optional<std::string> refusal_;
  bool hang_ = false;
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<NotifyCall> calls_;
  guint32 next_id_ = 0;
};

class NotificationsTest : public ::testing::Test {
 protected:
  // GLib keeps one shared session connection per process, so one bus serves the whole suite and
  // its address has to be in the environment before the first test runs.
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    // Before anything in this process connects to the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  static PrivateBus* bus_;
  LogCapture log_;
  std::unique_ptr<NotificationService> service_ = make_desktop_notification_service();
};

PrivateBus* NotificationsTest::bus_ = nullptr;

TEST_F(NotificationsTest, TitleAndBodyReachTheNotificationServer) {
  FakeNotificationServer server(bus_->address());
  ASSERT_TRUE(server.owns_name());
  const auto sent = send_native_notification(*service_, "Processing started", std::optional<std::string>{"Live now"});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Mirelvanta");
  EXPECT_EQ(calls[0].summary, "Processing started");
  EXPECT_EQ(calls[0].body, "Live now");
  EXPECT_EQ(calls[0].icon, "");  // nothing of the host's own
  EXPECT_EQ(calls[0].actions, 0u);
  EXPECT_EQ(log_.lines_for(kTarget), (std::vector<std::string>{"INFO Sending native notification: Processing started",
                                                               "INFO Native notification sent successfully"}));
}

TEST_F(NotificationsTest, ANullBodyShowsTheTitleOnlyAndAnEmptyTitleIsPassedOn) {
  FakeNotificationServer server(bus_->address());
  ASSERT_TRUE(server.owns_name());
  // An absent body goes over the wire as an empty string, since a Notify call cannot leave an
  // argument out.
  ASSERT_TRUE(send_native_notification(*service_, "Title only", std::nullopt).has_value());
  ASSERT_TRUE(send_native_notification(*service_, "", std::optional<std::string>{"body"}).has_value());
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Title only");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].summary, "");
  EXPECT_EQ(calls[1].body, "body");
}

TEST_F(NotificationsTest, ARefusalIsReturnedWithTheServicesError) {
  FakeNotificationServer server(bus_->address());
  ASSERT_TRUE(server.owns_name());
  server.refuse_with("notifications are turned off");
  const auto sent = send_native_notification(*service_, "T", std::nullopt);
  ASSERT_FALSE(sent.has_value());
  const std::string service_error =
      "GDBus.Error:org.freedesktop.Notifications.Error.Refused: notifications are turned off";
  EXPECT_EQ(sent.error(), "Failed to send notification: " + service_error);
  EXPECT_EQ(log_.lines_for(kTarget), (std::vector<std::string>{"INFO Sending native notification: T",
                                                               "ERROR Failed to send native notification: " + service_error}));
}

TEST_F(NotificationsTest, NoServerOnTheBusFailsWithTheBusError) {
  // No fake server exists here and the private bus has nothing to activate, so the bus itself
  // answers ServiceUnknown.
  const auto sent = send_native_notification(*service_, "T", std::optional<std::string>{"B"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Failed to send notification: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"))
      << sent.error();
  const auto lines = log_.lines_for(kTarget);
  ASSERT_EQ(lines.size(), 2u);
  // The first 29 characters are the caller's prefix "Failed to send notification: "; the rest must
  // reappear unchanged in the log line.
  EXPECT_EQ(lines[1], "ERROR Failed to send native notification: " + sent.error().substr(29));
}

// A daemon that takes the call and never answers: each call fails after the service's time-out
// instead of holding its worker for D-Bus's 25 s default; several at once all come back.
TEST_F(NotificationsTest, AHungServerFailsEachCallAfterTheTimeOut) {
  FakeNotificationServer server(bus_->address());
  ASSERT_TRUE(server.owns_name());
  server.hang();
  const auto quick = make_desktop_notification_service(std::chrono::milliseconds(200));
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes its own element with no reallocation. A default
  // std::expected<void, ...> holds success, so a slot left unfilled would fail the check below.
  std::vector<std::expected<void, std::string>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = send_native_notification(*quick, "hung", std::nullopt); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Failed to send notification: Timeout was reached");
  }
  EXPECT_EQ(server.calls().size(), 4u);
}

// The host's own service (the fixture's, with the default time-out) gives up on a hung daemon long
// before D-Bus's 25 s default; the guard is deliberately coarse: it only tells bounded from unbounded.
TEST_F(NotificationsTest, TheDefaultServiceGivesUpOnAHungServer) {
  FakeNotificationServer server(bus_->address());
  ASSERT_TRUE(server.owns_name());
  server.hang();
  // If the 15 s guard fails, the future's destructor still waits for the call; answer is declared
  // after server and so is destroyed first, while the server still exists.
  auto answer = std::async(std::launch::async, [&] { return send_native_notification(*service_, "hung", std::nullopt); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the call is not bounded";
  const auto result = answer.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to send notification: Timeout was reached");
}

TEST_F(NotificationsTest, AServerThatLeavesAndComesBackIsReachedAgain) {
  {
    // Leaving the scope stops the first server and frees the name, so the send between the two
    // servers fails. The same service_ then reaches the second one without being rebuilt.
    FakeNotificationServer first(bus_->address());
    ASSERT_TRUE(first.owns_name());
    ASSERT_TRUE(send_native_notification(*service_, "one", std::nullopt).has_value());
  }
  EXPECT_FALSE(send_native_notification(*service_, "none", std::nullopt).has_value());
  FakeNotificationServer second(bus_->address());
  ASSERT_TRUE(second.owns_name());
  ASSERT_TRUE(send_native_notification(*service_, "two", std::nullopt).has_value());
  ASSERT_EQ(second.calls().size(), 1u);
  EXPECT_EQ(second.calls()[0].summary, "two");
}

}  // namespace
}  // namespace mirelvanta
