// The WinHTTP transport under Wine against the real local service over TLS (with_local_service.sh
// starts it): the development CA trusted only once it is in the local machine's Root store (for this
// test only), then the signed release downloaded and checked as the updater does (SHA-256 streamed,
// Ed25519 signatures), a streamed body that waits while paused, a cancel, refusals and a POST.

#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "common/windows_text.hpp"
#include "windows_test_support.hpp"
#include "release_fixtures.hpp"
#include "signin/transport.hpp"
#include "updater/manifest.hpp"
#include "updater/release_crypto.hpp"

namespace mirelvanta::signin {
namespace {

using namespace windows_test;  // NOLINT(google-build-using-namespace): the tests' own helpers

// Drives one HttpTransport per test through start, resume, cancel and shutdown, and turns its
// callbacks into results a test can wait for. Plain requests go through `fetch`; the tests that
// end a transfer midway share `end_paused_stream`. The CA's trust is machine state that outlives a
// test, so each test sets it for itself, and this environment's TearDown removes it after the last
// one, even when an ASSERT left a test early.
class TrustForThisTestOnly : public testing::Environment {
 public:
  void TearDown() override { trust_ca(false); }
};
// Registered during static initialization, before the tests run; googletest owns the object and
// deletes it.
const auto* const kTrust = testing::AddGlobalTestEnvironment(new TrustForThisTestOnly);

using Result = std::expected<HttpResponse, SignInError>;

// Blocks until the end callback has delivered the result. The callback refers to the local
// promise, so a hang aborts the process: returning early would leave the callback with a dead
// reference.
Result fetch(HttpTransport& transport, std::uint64_t key, HttpRequest request) {
  std::promise<Result> done;
  auto future = done.get_future();
  transport.start(key, std::move(request), {{}, {}, [&](Result result) { done.set_value(std::move(result)); }});
  // A guard against a hang only.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return future.get();
}

// `path` is appended to the origin as it is, so it must begin with a slash. The 20 seconds stay
// below the callers' 60-second guards.
HttpRequest get(const std::string& path) {
  HttpRequest request;
  request.url = origin() + path;
  request.answer_timeout = std::chrono::milliseconds(20000);
  return request;
}

// Runs this program again with only `test` and MIRELVANTA_TEST_CHILD=1; its exit status.
DWORD run_child(const std::wstring& test) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The program's path is quoted because it may contain spaces; the test name goes in bare and
  // must have none.
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=" + test;
  // The child inherits this process's environment, so the mark is set here and removed right after
  // the start, before any return. Left in place, it would send this process's own tests into the
  // child's branch.
  SetEnvironmentVariableW(L"MIRELVANTA_TEST_CHILD", L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable buffer of `command`.
  const BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(L"MIRELVANTA_TEST_CHILD", nullptr);
  if (!started) return 1000;
  CloseHandle(process.hThread);
  // Every failure gives a status other than the expected 0: 1000 if the child did not start, 1001
  // if its status could not be read, and STILL_ACTIVE (259) if it still runs after two minutes.
  WaitForSingleObject(process.hProcess, 120000);
  DWORD status = 1001;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return status;
}

// First: Windows builds its view of the trusted roots once per process, so the refusal is checked
// in a child that starts while the CA is not trusted.
TEST(WindowsTransport, TrustsTheDevelopmentCaOnlyFromTheMachinesRootStore) {
  ASSERT_FALSE(env("MIRELVANTA_TEST_SERVICE_PORT").empty()) << "run through with_local_service.sh";
  // The child runs this same test body; it must return here, or it would start a child of its own.
  if (env("MIRELVANTA_TEST_CHILD") == "1") {
    HttpTransport transport;
    auto refused = fetch(transport, 1, get("/updates/latest.json"));
    ASSERT_FALSE(refused) << "status " << refused->head.status;
    EXPECT_EQ(refused.error().code, "NETWORK") << refused.error().message;
    return;
  }
  ASSERT_TRUE(trust_ca(false));
  EXPECT_EQ(run_child(L"WindowsTransport.TrustsTheDevelopmentCaOnlyFromTheMachinesRootStore"), 0U);
  // Only after the child has ended, as its TearDown takes the CA out too. This process must not
  // have made a TLS request before this point, so the test has to stay the first one here.
  ASSERT_TRUE(trust_ca(true));
  HttpTransport transport;
  auto taken = fetch(transport, 2, get("/updates/latest.json"));
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->head.status, 200);
}

TEST(WindowsTransport, DownloadsAndChecksASignedRelease) {
  ASSERT_TRUE(trust_ca(true));
  HttpTransport transport;
  auto document = fetch(transport, 1, get("/updates/latest.json"));
  ASSERT_TRUE(document) << document.error().message;
  // An Ed25519 key has 32 bytes, which base64 writes as 44 characters (11 groups of 4); the rest
  // of the constant is cut off.
  auto key = updater::public_key_from_base64(std::string(updater::fixtures::kReleaseKey).substr(0, 44));
  ASSERT_TRUE(key);
  auto manifest = updater::parse_signed_manifest(document->body, *key);
  ASSERT_TRUE(manifest) << manifest.error();
  const auto& artifact = manifest->platforms.at("windows-x86_64");
  // Streamed and hashed as it arrives, as the updater downloads.
  updater::Sha256 hash;
  std::uint64_t size = 0;
  std::promise<Result> done;
  HttpRequest request = get("/updates/" + artifact.url);
  request.stream = true;
  std::optional<long> head_status;
  transport.start(3, std::move(request),
                  {[&](const HttpHead& head) { head_status = head.status; },
                   [&](std::string_view chunk) {
                     hash.update(chunk);
                     size += chunk.size();
                     return DataVerdict::Taken;
                   },
                   [&](Result result) { done.set_value(std::move(result)); }});
  // Taking the future after the start is fine, as a promise keeps a result set earlier. The hash,
  // size and status are read only once it is ready.
  auto finished = done.get_future();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = finished.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(size, artifact.size);
  EXPECT_EQ(hash.finish(), artifact.sha256);
  EXPECT_TRUE(updater::artifact_signature_valid(*manifest, "windows-x86_64", artifact, *key));
}

TEST(WindowsTransport, PausedStreamWaitsAndGoesOn) {
  ASSERT_TRUE(trust_ca(true));
  HttpTransport transport;
  // Guards `waiting`, `pauses` and `hash`, which the chunk callback changes while the loop below
  // watches `waiting`.
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  int pauses = 0;
  updater::Sha256 hash;
  std::promise<Result> done;
  HttpRequest request = get("/updates/big.bin");
  request.stream = true;
  // Every chunk is refused once: the transfer must offer it again after resume, never lose or repeat it.
  transport.start(4, std::move(request),
                  {{},
                   [&](std::string_view chunk) {
                     std::lock_guard lock(mutex);
                     // The flag alternates between offers. Chunk A: paused (`pauses` 1), offered
                     // again and hashed; chunk B: paused (`pauses` 2), offered again and hashed. A
                     // lost or repeated chunk would change the final hash.
                     if (!waiting) {
                       waiting = true;
                       ++pauses;
                       changed.notify_all();
                       return DataVerdict::Pause;
                     }
                     waiting = false;
                     hash.update(chunk);
                     return DataVerdict::Taken;
                   },
                   [&](Result result) { done.set_value(std::move(result)); }});
  auto future = done.get_future();
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    {
      std::unique_lock lock(mutex);
      // The short timeout lets the loop see the end of the transfer, after which no further pause
      // comes.
      changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return waiting; });
    }
    // Called without the mutex, which the chunk callback needs. It may also come when nothing is
    // paused, or twice for one pause.
    transport.resume(4);
  }
  auto result = future.get();
  ASSERT_TRUE(result) << result.error().message;
  // More than one pause proves that the stream went on after a resume.
  EXPECT_GT(pauses, 1);
  EXPECT_EQ(updater::to_hex(hash.finish()), env("MIRELVANTA_TEST_BIG_SHA256"));
}

// Streams the big file, holds it paused at its first chunk and then calls `end`; how it ended.
Result end_paused_stream(HttpTransport& transport, std::uint64_t key, const std::function<void()>& end) {
  std::promise<void> paused;
  std::promise<Result> done;
  HttpRequest request = get("/updates/big.bin");
  request.stream = true;
  bool once = false;
  transport.start(key, std::move(request),
                  {{},
                   [&](std::string_view) {
                     // A promise can be set only once; a second offer of the chunk would otherwise
                     // throw.
                     if (!once) paused.set_value();
                     once = true;
                     return DataVerdict::Pause;
                   },
                   [&](Result result) { done.set_value(std::move(result)); }});
  // Guards against a hang only.
  if (paused.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  // No chunk was ever taken, so the result awaited below comes from what `end` does, not from a
  // completed download.
  end();
  auto finished = done.get_future();
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return finished.get();
}

TEST(WindowsTransport, CancelEndsAPausedStream) {
  ASSERT_TRUE(trust_ca(true));
  HttpTransport transport;
  // The key must be the one the stream was started with.
  auto result = end_paused_stream(transport, 5, [&] { transport.cancel(5); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "ABORTED");
}

TEST(WindowsTransport, RefusalsAndReplies) {
  ASSERT_TRUE(trust_ca(true));
  HttpTransport transport;
  auto missing = fetch(transport, 6, get("/updates/none.bin"));
  ASSERT_TRUE(missing) << missing.error().message;
  // An HTTP error status is still a reply, with a head and body; the error side of the result is
  // for requests that got none or were refused.
  EXPECT_EQ(missing->head.status, 404);

  HttpRequest post = get("/api/auth/deskapp/token");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  post.body = R"({"client_id":"com.mirelvanta.desktop","code":"nope","state":"s","code_verifier":"v"})";
  auto refused = fetch(transport, 7, post);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_GE(refused->head.status, 400);
  EXPECT_LT(refused->head.status, 500);
  EXPECT_NE(refused->body.find("\"code\""), std::string::npos) << refused->body;
  bool typed = false;
  // Header names are compared by the helper, and the value only by its start, since parameters
  // such as a charset may follow.
  for (const auto& [name, value] : refused->head.headers) typed |= header_name_equals(name, "content-type") && value.starts_with("application/json");
  EXPECT_TRUE(typed);

  HttpRequest bad_method = get("/updates/latest.json");
  bad_method.method = "TRACE";
  auto traced = fetch(transport, 8, bad_method);
  ASSERT_FALSE(traced);
  EXPECT_EQ(traced.error().code, "INVALID_REQUEST");

  HttpRequest closed_port = get("/");
  // Replaces the whole address, so the request goes to a port where no server is expected.
  closed_port.url = "https://localhost:1/";
  auto unreachable = fetch(transport, 9, closed_port);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "NETWORK");

  HttpRequest small = get("/updates/big.bin");
  // A body over the limit must end as an error, not as a reply cut to 1000 bytes.
  small.max_body_bytes = 1000;
  auto large = fetch(transport, 10, small);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, errors::response_too_large().code);
}

TEST(WindowsTransport, ShutdownAbortsWhatRuns) {
  ASSERT_TRUE(trust_ca(true));
  auto transport = std::make_unique<HttpTransport>();
  auto result = end_paused_stream(*transport, 11, [&] { transport->shutdown(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "ABORTED");
  bool answered = false;
  // After shutdown the end callback must run inside `start` itself, as `answered` is read at once
  // with no wait. `!later` comes first because error() may be read only when there is no value.
  transport->start(12, get("/updates/latest.json"), {{}, {}, [&](Result later) { answered = !later && later.error().code == "ABORTED"; }});
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace mirelvanta::signin
