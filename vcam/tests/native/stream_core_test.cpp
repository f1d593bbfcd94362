/*
 * Tests the stream on its own: how a sample request turns into a picture from the ring file or a
 * black one, how requests wait while paused, and how state changes, failures and poisoned locks
 * are answered. Most tests start the rig, drain the started event, make requests and inspect the
 * samples in the stream queue. Frames come from a real ring writer on the same path the stream
 * reads. Three tables repeat one test body over state transitions, failing media calls and
 * poisoned locks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>

#include "frame_ring/layout.hpp"
#include "rig.hpp"

namespace mirelvanta::vcam::testing {
namespace {

// Leaves the lock poisoned by throwing while the guard is held. The exception is caught here, so
// the calling test goes on and sees only the effect on later lock calls.
template <class T>
void poison(Poisonable<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class StreamCoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path ring = dir.path / "vcam-ring.bin";
  Rig rig{ring};

  // The caller has to keep the returned writer for as long as it publishes. EXPECT is used because
  // ASSERT needs a function that returns void.
  RingWriter started_writer() {
    RingWriter writer{ring};
    EXPECT_TRUE(writer.start(kCameraFormat).has_value());
    return writer;
  }
  static void publish(RingWriter& writer, std::uint32_t seed) {
    ASSERT_TRUE(writer.publish(RingFrame{patterned_frame(seed), 1000 + seed, kCameraFormat}).has_value());
  }
};

// The refusal must come without keeping a reference to the token, hence the count of zero.
TEST_F(StreamCoreTest, RequestWhileStoppedIsRefusedAndQueuesNothing) {
  auto token = rig.token("A");
  EXPECT_EQ(rig.stream->request_sample(token.get()).code, hresult::kWrongState);
  EXPECT_TRUE(rig.stream_events().empty());
  EXPECT_EQ(rig.media.world->token_refs_alive, 0);
}

TEST_F(StreamCoreTest, WithoutRingFileRunningStreamDeliversBlackAndCreatesNoFile) {
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  ASSERT_EQ(rig.stream->request_sample(nullptr).code, hresult::kOk);
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, media_event::kMediaSample);
  const auto& sample = *events[0].sample;
  EXPECT_TRUE(is_black(sample));
  // Durations are in units of 100 ns: 10,000,000 / 30 gives 333,333, one frame at 30 frames per
  // second.
  EXPECT_EQ(sample.duration, 333333);
  EXPECT_EQ(sample.token, nullptr);
  // A buffer still locked when handed over could not be used properly by the receiver, so the
  // unlock is part of the contract.
  EXPECT_FALSE(sample.buffers[0]->locked);
  // Reading must leave the file system alone; creating the ring is the job of the writer.
  EXPECT_FALSE(std::filesystem::exists(ring));
  EXPECT_EQ(rig.stream->ring_mapped(), false);
}

// Two frames are published before the first request, so the older one must be skipped. The second
// request finds nothing newer and repeats the picture, but with a later sample time, so the client
// sees time advance.
TEST_F(StreamCoreTest, PublishedFrameIsCopiedExactlyAndRepeatedWithFreshTimes) {
  auto writer = started_writer();
  publish(writer, 1);
  publish(writer, 2);
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 2u);
  const auto newest = patterned_frame(2);
  EXPECT_TRUE(holds(*events[0].sample, *newest));
  EXPECT_TRUE(holds(*events[1].sample, *newest));
  EXPECT_LT(*events[0].sample->time, *events[1].sample->time);
  EXPECT_EQ(rig.stream->ring_mapped(), true);
}

// A ring that exists but holds no frame is let go after the read. The next request therefore has
// to open it again, which is how frame 9 is found without restarting the stream.
TEST_F(StreamCoreTest, StartedButEmptyRingShowsBlackThenTheFirstPublishedFrame) {
  auto writer = started_writer();
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  EXPECT_EQ(rig.stream->ring_mapped(), false);  // released after the empty read
  publish(writer, 9);
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(is_black(*events[0].sample));
  EXPECT_TRUE(holds(*events[1].sample, *patterned_frame(9)));
}

// Builds a ring by hand with matching magic, version and slot count and one published frame, but
// with a 640 by 360 picture. The stream has to refuse it for its dimensions and fall back to black
// rather than copy a frame of the wrong size.
TEST_F(StreamCoreTest, RingOfAnotherPictureSizeGivesBlack) {
  namespace layout = ring_layout;
  std::vector<std::uint8_t> file(layout::kRequiredFileSize, 0);
  auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(file.data() + at, &v, 8); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
  // 640 * 360 luma bytes plus half as many chroma bytes, 345,600 in all.
  const std::uint64_t small_frame = 640 * 360 * 3 / 2;
  put64(layout::kMagicOffset, layout::kMagic);
  put32(layout::kVersionOffset, layout::kVersion);
  put32(layout::kSlotCountOffset, layout::kSlotCount);
  put32(layout::kWidthOffset, 640);
  put32(layout::kHeightOffset, 360);
  put32(layout::kFpsOffset, 30);
  put64(layout::kFrameBytesOffset, small_frame);
  put64(layout::kFramesPublishedOffset, 1);
  put64(layout::kHeaderSize + layout::kSlotSeqOffset, 2);
  // The fill differs from both black values, 16 and 0x80, so a frame accepted by mistake would
  // fail the black check.
  std::memset(file.data() + layout::kHeaderSize + layout::kSlotDataOffset, 0x55, small_frame);
  // The temporary stream is closed at the end of this statement, so the file is fully written
  // before the rig starts to read.
  std::ofstream{ring, std::ios::binary}.write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));

  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(is_black(*events[0].sample));
}

// The second request has no token and must not inherit the one from the request before.
TEST_F(StreamCoreTest, TokenComesBackOnItsSample) {
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  auto token = rig.token("A");
  ASSERT_TRUE(rig.stream->request_sample(token.get()).ok());
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].sample->token, token);
  EXPECT_EQ(events[1].sample->token, nullptr);
}

// A paused stream accepts requests but holds them back; switching to running delivers them in the
// order they came, including the one without a token.
TEST_F(StreamCoreTest, PausedRequestsAreDeliveredInOrderWhenRunningAgain) {
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  auto a = rig.token("A");
  auto b = rig.token("B");
  ASSERT_TRUE(rig.stream->request_sample(a.get()).ok());
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  ASSERT_TRUE(rig.stream->request_sample(b.get()).ok());
  EXPECT_TRUE(rig.stream_events().empty());
  // Three requests wait but only two hold a reference, since the one with a null token has nothing
  // to refer to.
  EXPECT_EQ(rig.media.world->token_refs_alive, 2);

  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kRunning).ok());
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].sample->token, a);
  EXPECT_EQ(events[1].sample->token, nullptr);
  EXPECT_EQ(events[2].sample->token, b);
  // Delivery must give up the held references, or each paused request would leak its token.
  EXPECT_EQ(rig.media.world->token_refs_alive, 0);
}

// Stopping releases the waiting requests and their references at once. Running again afterwards
// must not bring them back.
TEST_F(StreamCoreTest, StoppingDropsPausedRequests) {
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  auto a = rig.token("A");
  ASSERT_TRUE(rig.stream->request_sample(a.get()).ok());
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kStopped).ok());
  EXPECT_EQ(rig.media.world->token_refs_alive, 0);
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kRunning).ok());
  EXPECT_TRUE(rig.stream_events().empty());
}

// One row of the state table: arrange brings a fresh rig to the starting state, value is then
// requested, expected is the code returned, and state_after is what the stream must report
// afterwards, which after a refusal is the old state.
struct Transition {
  const char* name;
  std::function<void(Rig&)> arrange;
  std::uint32_t value;
  HResult expected;
  std::uint32_t state_after;
};

class StreamStateTransitions : public ::testing::TestWithParam<Transition> {};

TEST_P(StreamStateTransitions, Apply) {
  TempDir dir;
  Rig rig{dir.path / "ring.bin"};
  GetParam().arrange(rig);
  EXPECT_EQ(rig.stream->set_stream_state(GetParam().value).code, GetParam().expected);
  // Starts at a value no row expects, so the check below passes only if the call really writes the
  // state.
  std::uint32_t state = 99;
  ASSERT_TRUE(rig.stream->get_stream_state(state).ok());
  EXPECT_EQ(state, GetParam().state_after);
  // Stream state changes never queue an event and never announce the stream.
  EXPECT_TRUE(std::ranges::all_of(rig.stream_events(), [](const fake::Event& e) {
    return e.type == media_event::kStreamStarted;
  }));
}

void stopped(Rig&) {}
void running(Rig& rig) { ASSERT_TRUE(rig.start().ok()); }
// Goes through running because a stopped stream refuses to pause, as the first row of the table
// shows.
void paused(Rig& rig) {
  running(rig);
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
}

// Covers moves between the three states, including requests for the current state, which succeed.
// The two refusals differ: a known state that cannot be reached from here gives
// kInvalidStateTransition, an unknown value gives kInvalidArg. The final lambda turns the row name
// into the test name, so names must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamStateTransitions,
    ::testing::Values(
        Transition{"StoppedToPausedIsRefused", stopped, stream_state::kPaused, hresult::kInvalidStateTransition,
                   stream_state::kStopped},
        Transition{"StoppedToRunning", stopped, stream_state::kRunning, hresult::kOk, stream_state::kRunning},
        Transition{"StoppedToStopped", stopped, stream_state::kStopped, hresult::kOk, stream_state::kStopped},
        Transition{"RunningToPaused", running, stream_state::kPaused, hresult::kOk, stream_state::kPaused},
        Transition{"RunningToStopped", running, stream_state::kStopped, hresult::kOk, stream_state::kStopped},
        Transition{"PausedToPaused", paused, stream_state::kPaused, hresult::kOk, stream_state::kPaused},
        Transition{"PausedToRunning", paused, stream_state::kRunning, hresult::kOk, stream_state::kRunning},
        Transition{"UnknownValueIsInvalid", running, 3, hresult::kInvalidArg, stream_state::kRunning}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

// The sample request comes first so that the ring is truly mapped; otherwise the unmapped check
// after shutdown would prove nothing. The stream is shut down through its source, as no call here
// shuts it down directly.
TEST_F(StreamCoreTest, AfterSourceShutdownEveryStreamMethodFailsAndTheRingIsUnmapped) {
  auto writer = started_writer();
  publish(writer, 3);
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(rig.stream->request_sample(nullptr).ok());
  ASSERT_EQ(rig.stream->ring_mapped(), true);
  ASSERT_TRUE(rig.source->shutdown().ok());

  EXPECT_EQ(rig.stream->ring_mapped(), false);
  std::uint32_t state = 0;
  std::shared_ptr<fake::Object> out;
  EXPECT_EQ(rig.stream->request_sample(nullptr).code, hresult::kShutdown);
  EXPECT_EQ(rig.stream->set_stream_state(stream_state::kRunning).code, hresult::kShutdown);
  EXPECT_EQ(rig.stream->get_stream_state(state).code, hresult::kShutdown);
  EXPECT_EQ(rig.stream->get_media_source(out).code, hresult::kShutdown);
  EXPECT_EQ(rig.stream->get_stream_descriptor(out).code, hresult::kShutdown);
  EXPECT_EQ(rig.stream->with_queue([](auto&) { return Status{hresult::kOk}; }).code, hresult::kShutdown);
  EXPECT_EQ(rig.stream->get_event([](auto&) { return Status{hresult::kOk}; }).code, hresult::kShutdown);
  EXPECT_TRUE(rig.stream->queue()->is_shut_down());
}

// Both answers are the objects the rig was wired with, compared by identity.
TEST_F(StreamCoreTest, GetMediaSourceAnswersTheSourceUntilShutdown) {
  std::shared_ptr<fake::Object> out;
  ASSERT_TRUE(rig.stream->get_media_source(out).ok());
  EXPECT_EQ(out, rig.source_object);
  ASSERT_TRUE(rig.stream->get_stream_descriptor(out).ok());
  EXPECT_EQ(out, rig.descriptor);
}

// The parameter is the name of the media operation that the fake is told to fail.
class DeliveryFailures : public ::testing::TestWithParam<const char*> {};

TEST_P(DeliveryFailures, FailingCallEndsDeliveryWithItsErrorAndQueuesNothing) {
  TempDir dir;
  Rig rig{dir.path / "ring.bin"};
  ASSERT_TRUE(rig.start().ok());
  rig.stream_events();
  constexpr HResult kBroken = static_cast<HResult>(0x8007000E);
  // The failure stays in force until the same name is set back to kOk, which happens before the
  // last request.
  rig.media.world->fail(GetParam(), kBroken);
  // A real token is needed here because set_token is one of the operations under test.
  auto token = rig.token("A");
  EXPECT_EQ(rig.stream->request_sample(token.get()).code, kBroken);
  EXPECT_TRUE(rig.stream_events().empty());
  // The ring lock was released: a later delivery works.
  rig.media.world->fail(GetParam(), hresult::kOk);
  EXPECT_TRUE(rig.stream->request_sample(nullptr).ok());
}

// The listed operations run from creating the buffer to queuing the finished sample. A failure in
// any one of them must leave the queue empty, so a client does not see a partly built sample.
INSTANTIATE_TEST_SUITE_P(Operations, DeliveryFailures,
                         ::testing::Values("create_buffer", "lock_buffer", "unlock_buffer", "set_current_length",
                                           "create_sample", "add_buffer", "set_sample_time", "set_sample_duration",
                                           "set_token", "queue_sample"));

// The error is reported to the caller at once, so the request must not also be kept: the caller
// would then get a sample for a request it was told had failed.
TEST_F(StreamCoreTest, PausedRequestWhoseReferenceCannotBeMadeIsNotQueued) {
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  rig.media.world->fail("make_token_ref", hresult::kOutOfMemory);
  auto token = rig.token("A");
  EXPECT_EQ(rig.stream->request_sample(token.get()).code, hresult::kOutOfMemory);
  rig.media.world->fail("make_token_ref", hresult::kOk);
  // Removes the started event, so the empty queue below speaks only about the switch to running.
  rig.stream_events();
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kRunning).ok());
  EXPECT_TRUE(rig.stream_events().empty());
}

// Waiting requests are taken out one at a time and then resolved. With A and B waiting, the
// failure on A ends the drain and becomes the result of the state change, while B has not been
// touched yet.
TEST_F(StreamCoreTest, FailedTokenResolutionEndsTheDrainAndKeepsLaterEntries) {
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  auto a = rig.token("A");
  auto b = rig.token("B");
  ASSERT_TRUE(rig.stream->request_sample(a.get()).ok());
  ASSERT_TRUE(rig.stream->request_sample(b.get()).ok());
  rig.stream_events();
  rig.media.world->fail("resolve_token", hresult::kNoInterface);
  EXPECT_EQ(rig.stream->set_stream_state(stream_state::kRunning).code, hresult::kNoInterface);
  EXPECT_TRUE(rig.stream_events().empty());
  rig.media.world->fail("resolve_token", hresult::kOk);
  // Pausing and running again triggers a new drain. That pausing succeeds also shows that the
  // failed drain did not leave the stream stopped.
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kRunning).ok());
  auto events = rig.stream_events();
  ASSERT_EQ(events.size(), 1u);  // A was taken out and dropped; B stayed queued
  EXPECT_EQ(events[0].sample->token, b);
}

// One row of the lock table: poison spoils one lock, call then makes a request that needs it, and
// message is the text the failure must carry so that a log tells which lock broke.
struct PoisonCase {
  const char* name;
  std::function<void(Rig&)> poison;
  std::function<Status(Rig&)> call;
  const char* message;
};

class PoisonedLocks : public ::testing::TestWithParam<PoisonCase> {};

TEST_P(PoisonedLocks, AnswerEFailNamingTheLock) {
  TempDir dir;
  Rig rig{dir.path / "ring.bin"};
  ASSERT_TRUE(rig.start().ok());
  // Paused, because a sample request then goes to the waiting list and so needs the request lock.
  // Rows that need a running stream switch it themselves.
  ASSERT_TRUE(rig.stream->set_stream_state(stream_state::kPaused).ok());
  GetParam().poison(rig);
  const Status status = GetParam().call(rig);
  EXPECT_EQ(status.code, hresult::kFail);
  // Stops the test on a missing message, so the text comparison below has a string to work with.
  ASSERT_NE(status.message, nullptr);
  EXPECT_STREQ(status.message, GetParam().message);
}

// Several locks appear twice, since one reached both in normal use and on stop, shutdown or set
// must give the same answer on each path. The lifecycle rows show that source shutdown depends on
// the lock held by the stream. The ring row has to run the stream first, because a paused request
// does not read the ring; its "unexpected" status keeps a failed switch from passing as the ring
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, PoisonedLocks,
    ::testing::Values(
        PoisonCase{"Lifecycle", [](Rig& r) { poison(r.stream->lifecycle()); },
                   [](Rig& r) { return r.stream->request_sample(nullptr); }, "lifecycle mutex poisoned"},
        PoisonCase{"LifecycleAtShutdown", [](Rig& r) { poison(r.stream->lifecycle()); },
                   [](Rig& r) { return r.source->shutdown(); }, "lifecycle mutex poisoned"},
        PoisonCase{"RequestWhilePaused", [](Rig& r) { poison(r.stream->request_lock()); },
                   [](Rig& r) { return r.stream->request_sample(nullptr); }, "request mutex poisoned"},
        PoisonCase{"RequestAtStop", [](Rig& r) { poison(r.stream->request_lock()); },
                   [](Rig& r) { return r.source->stop(); }, "request mutex poisoned"},
        PoisonCase{"Ring", [](Rig& r) { poison(r.stream->ring_lock()); },
                   [](Rig& r) { return r.stream->set_stream_state(stream_state::kRunning).ok()
                                           ? r.stream->request_sample(nullptr)
                                           : Status{hresult::kFail, "unexpected"}; },
                   "ring mutex poisoned"},
        PoisonCase{"RingAtShutdown", [](Rig& r) { poison(r.stream->ring_lock()); },
                   [](Rig& r) { return r.source->shutdown(); }, "ring mutex poisoned"},
        PoisonCase{"Source", [](Rig& r) { poison(r.stream->source_lock()); },
                   [](Rig& r) {
                     std::shared_ptr<fake::Object> out;
                     return r.stream->get_media_source(out);
                   },
                   "source mutex poisoned"},
        PoisonCase{"SourceAtSet", [](Rig& r) { poison(r.stream->source_lock()); },
                   [](Rig& r) { return r.stream->set_source(r.source_object); }, "source mutex poisoned"},
        PoisonCase{"StreamAtStart", [](Rig& r) { poison(r.source->stream_lock()); },
                   [](Rig& r) { return r.start(); }, "stream mutex poisoned"},
        PoisonCase{"StreamAtShutdown", [](Rig& r) { poison(r.source->stream_lock()); },
                   [](Rig& r) { return r.source->shutdown(); }, "stream mutex poisoned"}),
    [](const auto& param_info) { return std::string{param_info.param.name}; });

}  // namespace
}  // namespace mirelvanta::vcam::testing
