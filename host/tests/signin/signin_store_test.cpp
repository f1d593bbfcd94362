// The session in a real Secret Service: a private D-Bus session with gnome-keyring-daemon unlocked in
// it, and the cases where no Secret Service answers. Each test runs in its own process (CTest), so
// libsecret's per-process connection never outlives its bus.

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fixture_service.hpp"
#include "signin/credential_store.hpp"
#include "signin_support.hpp"
#include "support/temp_dir.hpp"

namespace mirelvanta::signin {
namespace {

// A private session bus, and optionally gnome-keyring-daemon with an unlocked login keyring on it.
class PrivateSession {
 public:
  // Points the whole process at a temporary home and bus, and does not put the environment back. A
  // constructor cannot use ASSERT, so a problem is left in failure_ and the rest of the setup is
  // skipped.
  explicit PrivateSession(bool with_keyring) {
    const auto home = dir_.path() / "home";
    const auto runtime = dir_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    // The XDG base directory rules want the runtime directory open to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // A session bus that activates nothing: the only Secret Service on it is the one started here.
    const auto config = dir_.path() / "bus.conf";
    {
      // The inner block closes the stream, so the configuration is fully on disk before
      // dbus-daemon reads it.
      std::ofstream file(config);
      file << "<busconfig><type>session</type><listen>unix:dir=" << runtime.string() << "</listen>"
           << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // A named string, because the argument array holds only a pointer into it and the text must
    // live until the spawn.
    const std::string config_arg = "--config-file=" + config.string();
    // With --nofork the spawned process stays the daemon itself, so bus_pid_ is the one to stop
    // later. Descriptor 1 is the pipe from which the address is read below.
    const gchar* bus_argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the destructor, whose waitpid needs it
    // unreaped.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(bus_argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &bus_pid_, nullptr, &out, nullptr, &error)) {
      failure_ = std::string("dbus-daemon: ") + error->message;
      g_error_free(error);
      return;
    }
    // Read byte by byte up to the newline: the daemon keeps its output open while it runs, so
    // reading to the end of the file would block.
    std::string address;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out);
    if (address.empty()) {
      failure_ = "dbus-daemon printed no address";
      return;
    }
    // Set before the keyring daemon is spawned, because the child inherits the environment and
    // finds the bus through it. The store in this process depends on it too.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!with_keyring) return;

    const gchar* keyring_argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
    // The writing end of the daemon's standard input. Closing it after the password marks the end,
    // as no newline is sent.
    gint in = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(keyring_argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &keyring_pid_, &in, nullptr, nullptr, &error)) {
      failure_ = std::string("gnome-keyring-daemon: ") + error->message;
      g_error_free(error);
      return;
    }
    // The login keyring's password on standard input, unlocked from the start.
    const std::string password = "test-password";
    (void)!::write(in, password.data(), password.size());
    ::close(in);
  }
  // Stops the keyring before the bus it is connected to and waits for each, so no daemon is still
  // using the temporary directory when dir_ is destroyed after this body.
  ~PrivateSession() {
    for (GPid pid : {keyring_pid_, bus_pid_}) {
      // A daemon that was not started has pid 0, and kill with 0 would signal the test's whole
      // process group.
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Empty when everything asked for was started. Tests check it before they touch a store.
  const std::string& failure() const { return failure_; }

 private:
  mirelvanta::test::TempDir dir_;
  GPid bus_pid_ = 0;
  GPid keyring_pid_ = 0;
  std::string failure_;
};

// The keyring daemon takes a moment to own its name: the first answers may say it is not there yet.
bool wait_until_available(CredentialStore& store) {
  // 100 tries with 100 ms between them, so about 10 seconds plus the time the calls take.
  for (int i = 0; i < 100; ++i) {
    auto probe = store.get("probe");
    // The test is whether the store answered, not whether the entry exists: a missing "probe" is a
    // success holding nullopt.
    if (probe) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(SecretServiceStore, KeepsReplacesAndRemovesSecrets) {
  PrivateSession session(true);
  ASSERT_EQ(session.failure(), "");
  auto store = make_secret_service_store("https://service.example.test");
  ASSERT_TRUE(wait_until_available(*store));
  EXPECT_EQ(*store->get("session"), std::nullopt);
  ASSERT_TRUE(store->put("session", "first"));
  ASSERT_TRUE(store->put("session", "second"));
  EXPECT_EQ(*store->get("session"), std::optional<std::string>("second"));
  // Entries of another service origin are apart.
  auto other = make_secret_service_store("https://other.example.test");
  EXPECT_EQ(*other->get("session"), std::nullopt);
  ASSERT_TRUE(store->erase("session"));
  EXPECT_EQ(*store->get("session"), std::nullopt);
  // Removing an entry that is already gone counts as success, so erase can be repeated.
  EXPECT_TRUE(store->erase("session"));
}

TEST(SecretServiceStore, SignedInSessionOutlivesTheClient) {
  PrivateSession session(true);
  ASSERT_EQ(session.failure(), "");
  test::FixtureService service;
  std::shared_ptr<CredentialStore> store = make_secret_service_store(service.origin());
  ASSERT_TRUE(wait_until_available(*store));
  test::RecordingEvents events;
  // Both clients share the store and the event recorder, and each gets its own configuration and
  // browser.
  auto make_client = [&] {
    SignInClientOptions options;
    options.config = *derive_config(service.origin(), "Mirelvanta");
    options.store = store;
    options.browser = std::make_shared<test::RecordingBrowser>();
    options.events = &events;
    return std::make_unique<SignInClient>(std::move(options));
  };
  auto client = make_client();
  test::ReplyFuture started;
  client->request_auth(nlohmann::json::object(), started.reply());
  auto flow = started.get();
  ASSERT_TRUE(flow);
  const std::string url = (*flow)["url"];
  // Plays the browser's return without a sign-in page, using a made-up code. The state goes back
  // exactly as it stood in the URL, still encoded, so the client can match it to its flow.
  auto page = test::http_request(test::url_decode(test::query_param(url, "redirect_uri")) + "?code=c&state=" +
                                 test::query_param(url, "state"));
  ASSERT_EQ(page.status, 200);
  ASSERT_TRUE(events.wait_for(kAuthenticatedEvent));
  // The first client is gone before the second exists, so the session confirmed below can only
  // come from the keyring.
  client.reset();

  client = make_client();
  test::ReplyFuture confirmed;
  client->get_session(false, confirmed.reply());
  auto result = confirmed.get();
  ASSERT_TRUE(result) << result.error().dump();
  EXPECT_EQ((*result)["user"]["id"], "u1");
  EXPECT_EQ((*result)["offline"], false);
  test::ReplyFuture signed_out;
  client->sign_out(signed_out.reply());
  ASSERT_TRUE(signed_out.get());
  EXPECT_EQ(*store->get("session"), std::nullopt);
}

// Reading and writing must both report the missing service: a put that seemed to work would lose
// the session silently.
void expect_unavailable(CredentialStore& store) {
  auto got = store.get("session");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "STORE_UNAVAILABLE");
  EXPECT_TRUE(got.error().message.starts_with("Secure storage is unavailable: ")) << got.error().message;
  // Longer than the bare prefix, so an actual reason has to follow it.
  EXPECT_GT(got.error().message.size(), std::string("Secure storage is unavailable: ").size());
  auto put = store.put("session", "secret");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, "STORE_UNAVAILABLE");
}

TEST(SecretServiceStore, NoSessionBusMeansUnavailable) {
  // Names a socket that does not exist, and is set before the store is made so that no real
  // session bus of the machine is used.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto store = make_secret_service_store("https://service.example.test");
  expect_unavailable(*store);
}

TEST(SecretServiceStore, BusWithoutSecretServiceMeansUnavailable) {
  // Here the bus itself works, but nobody on it owns the Secret Service name, which is a different
  // failure from having no bus.
  PrivateSession session(false);
  ASSERT_EQ(session.failure(), "");
  auto store = make_secret_service_store("https://service.example.test");
  expect_unavailable(*store);
}

}  // namespace
}  // namespace mirelvanta::signin
