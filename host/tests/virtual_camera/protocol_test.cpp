/*
 * Checks how the frame endpoint turns a request into an HTTP status and headers, and how a URI is
 * cut down to its path. A rig is first brought into a chosen condition, then a request is posted
 * and the response compared. The gate in the rig holds the writer inside a publish, which lets a
 * test fill the queue or keep a stop waiting on purpose. Two further tests cover the moments when
 * the writer has died and when a stop is under way.
 */
#include <gtest/gtest.h>

#include <future>

#include "support.hpp"
#include "virtual_camera/output.hpp"
#include "virtual_camera/protocol.hpp"

namespace mirelvanta {
namespace {

using namespace testing_support;

// The condition a rig is in before the request of a table row is sent.
enum class Arrangement { NoStream, Streaming, WriterBusyWithQueueFull, Poisoned };

// Returns void because the ASSERT macros can only be used in functions that do, so the rig is
// changed through the reference.
void arrange(OutputRig& rig, Arrangement setup) {
  switch (setup) {
    case Arrangement::NoStream: break;
    case Arrangement::Streaming:
      rig.gate.open();
      ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
      break;
    // The gate stays closed here. The first picture is taken by the writer, which then hangs in
    // its publish, and the second fills the queue. Without the wait between them the first might
    // still be queued, and the second would be dropped with the same 204.
    case Arrangement::WriterBusyWithQueueFull:
      ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
      ASSERT_EQ(rig.post().status, 204);
      ASSERT_TRUE(rig.gate.wait_arrived(1));
      ASSERT_EQ(rig.post().status, 204);  // queued
      break;
    case Arrangement::Poisoned: poison(rig.output.sink()); break;
  }
}

// Read together, the rows fix the order of the checks. A preflight is answered before anything
// else, then a wrong method or path gives 404 even with a poisoned lock. After that come the lock
// with 500, the missing stream with 409 and the body length with 400. A full queue comes last and
// still gives 204, because a dropped picture is no error to the sender.
TEST(FrameEndpoint, StatusTable) {
  // One 1280x720 RGBA picture: 1280 * 720 * 4 = 3686400 bytes. The rows with ok - 1 and ok + 4 are
  // therefore one byte short and one whole pixel too long.
  const std::size_t ok = kRgbaBytes;
  const struct {
    const char* what;
    Arrangement setup;
    const char* method;
    const char* uri;
    std::size_t body;
    int status;
  } table[] = {
      {"preflight on the frame path", Arrangement::NoStream, "OPTIONS", "vcam://localhost/frame", 0, 204},
      {"preflight on any path", Arrangement::NoStream, "OPTIONS", "vcam://localhost/anything/else", 0, 204},
      {"preflight while streaming", Arrangement::Streaming, "OPTIONS", "vcam://localhost/frame", 0, 204},
      {"preflight with a poisoned lock", Arrangement::Poisoned, "OPTIONS", "vcam://localhost/frame", 0, 204},
      {"picture queued", Arrangement::Streaming, "POST", "vcam://localhost/frame", ok, 204},
      {"query string ignored", Arrangement::Streaming, "POST", "vcam://localhost/frame?seq=12&x=y", ok, 204},
      {"fragment ignored", Arrangement::Streaming, "POST", "vcam://localhost/frame#top", ok, 204},
      {"bare path", Arrangement::Streaming, "POST", "/frame", ok, 204},
      {"web view mapping of the scheme", Arrangement::Streaming, "POST", "http://vcam.localhost/frame", ok, 204},
      {"queue full: dropped", Arrangement::WriterBusyWithQueueFull, "POST", "vcam://localhost/frame", ok, 204},
      {"one byte short", Arrangement::Streaming, "POST", "vcam://localhost/frame", ok - 1, 400},
      {"one pixel long", Arrangement::Streaming, "POST", "vcam://localhost/frame", ok + 4, 400},
      {"empty body while streaming", Arrangement::Streaming, "POST", "vcam://localhost/frame", 0, 400},
      {"wrong length with the queue full", Arrangement::WriterBusyWithQueueFull, "POST", "vcam://localhost/frame", 8, 400},
      {"no stream", Arrangement::NoStream, "POST", "vcam://localhost/frame", ok, 409},
      {"empty body without a stream: stream check first", Arrangement::NoStream, "POST", "vcam://localhost/frame", 0,
       409},
      {"poisoned sink lock", Arrangement::Poisoned, "POST", "vcam://localhost/frame", ok, 500},
      {"capital F", Arrangement::Streaming, "POST", "vcam://localhost/Frame", ok, 404},
      {"trailing slash", Arrangement::Streaming, "POST", "vcam://localhost/frame/", ok, 404},
      {"longer path", Arrangement::Streaming, "POST", "vcam://localhost/frames", ok, 404},
      {"root", Arrangement::Streaming, "POST", "vcam://localhost/", ok, 404},
      {"other path with a poisoned lock", Arrangement::Poisoned, "POST", "vcam://localhost/other", ok, 404},
      {"GET on the frame path: 404, not 405", Arrangement::Streaming, "GET", "vcam://localhost/frame", 0, 404},
      {"PUT", Arrangement::Streaming, "PUT", "vcam://localhost/frame", ok, 404},
      {"HEAD", Arrangement::NoStream, "HEAD", "vcam://localhost/frame", 0, 404},
      {"methods are case-sensitive", Arrangement::Streaming, "post", "vcam://localhost/frame", ok, 404},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    // A new rig for each row, so that a poisoned lock or a full queue cannot leak into the next
    // one.
    OutputRig rig;
    arrange(rig, row.setup);
    const FrameResponse response = rig.post(row.body, row.uri, row.method);
    EXPECT_EQ(response.status, row.status);
    // The three headers are expected on every answer, errors included. A browser hides the status
    // from a page of another origin when the allow-origin header is absent, so a 409 without it
    // would look like a network failure.
    ASSERT_EQ(response.headers.size(), 3u);
    EXPECT_EQ(response.headers[0], HeaderField("Access-Control-Allow-Origin", "*"));
    EXPECT_EQ(response.headers[1], HeaderField("Access-Control-Allow-Methods", "POST, OPTIONS"));
    EXPECT_EQ(response.headers[2], HeaderField("Access-Control-Allow-Headers", "content-type"));
  }
}

TEST(FrameEndpoint, AWriterThatEndedAnswersConflict) {
  LogCapture logs;
  // Replaces the publisher the rig would use with one that throws. The exception ends the writer
  // thread on its first picture.
  OutputRig rig(FrameWriterSetup{default_thread_launcher(), [](FramePublisher) -> FramePublisher {
                                   return [](RingFrame) -> std::expected<void, VirtualCameraError> {
                                     throw std::runtime_error("writer failed");
                                   };
                                 }});
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  ASSERT_EQ(rig.post().status, 204);
  // The writer ends in its own time, so the request is repeated until the answer changes. Until
  // then pictures are queued or dropped, and both give 204. The deadline makes a writer that never
  // ends show up as a wrong status below.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  int status = 204;
  while (status == 204 && std::chrono::steady_clock::now() < deadline) status = rig.post().status;
  EXPECT_EQ(status, 409);
}

// Posts a picture while a stop is waiting for the writer. Either order of the two calls is
// allowed, but once the stop has returned the answer must be 409.
TEST(FrameEndpoint, ARequestDuringStopWaitsForItAndThenFindsNoSink) {
  OutputRig rig;
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  ASSERT_EQ(rig.post().status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(1));  // the writer is held, so the stop's join waits
  // The async policy is needed: a deferred task would not start until its result was asked for,
  // and waiting on it would never report ready.
  auto stopped = std::async(std::launch::async, [&] { return rig.output.stop_stream(); });
  auto answered = std::async(std::launch::async, [&] { return rig.post(); });
  // Both calls are launched before the gate opens, but nothing fixes which of them reaches the
  // sink first.
  rig.gate.open();
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
  ASSERT_EQ(answered.wait_for(kGuard), std::future_status::ready);
  ASSERT_TRUE(stopped.get());
  const int status = answered.get().status;
  // Either it came before the stop took the sink (queued: 204), or it waited and found none (409).
  EXPECT_TRUE(status == 204 || status == 409) << status;
  EXPECT_EQ(rig.post().status, 409);
}

TEST(UriPath, StripsSchemeAuthorityQueryAndFragment) {
  const struct {
    const char* uri;
    const char* path;
  } table[] = {
      {"vcam://localhost/frame", "/frame"},
      {"vcam://localhost/frame?a=1", "/frame"},
      {"vcam://localhost/frame#x", "/frame"},
      {"vcam://localhost", ""},
      {"vcam://localhost?q", ""},
      {"vcam:/frame", "/frame"},
      {"http://vcam.localhost/frame?x", "/frame"},
      {"/frame?x", "/frame"},
      {"/frame", "/frame"},
      {"frame", "frame"},
      {"", ""},
  };
  for (const auto& row : table) EXPECT_EQ(uri_path(row.uri), row.path) << row.uri;
}

}  // namespace
}  // namespace mirelvanta
