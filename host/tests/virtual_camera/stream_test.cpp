/*
 * Drives a virtual camera output through starts, stops and quits, and checks after each step the
 * returned result, the stored status, whether a sink exists and what the ring file holds. Pictures
 * posted to the rig go through the sink to a writer thread, then through a gate to the real
 * publisher, so a test can pause the writer inside a publish or wait for a frame to get there.
 * Sink and service sit behind separate locks, and the later tests hold or poison one of them to
 * see what an operation still does with the other. A stop joins the writer, so results, logs and
 * thread counts are read after it wherever they must be final.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/thread_name.hpp"
#include "support.hpp"
#include "virtual_camera/output.hpp"

namespace mirelvanta {
namespace {

using namespace testing_support;
using State = VirtualCameraState;

const VirtualCameraStatus kInstalled{State::Installed, std::nullopt};
const VirtualCameraStatus kStreaming{State::Streaming, std::nullopt};

// Dereferences the lock result unchecked, so the sink lock must not be poisoned, nor already held
// by the calling thread.
bool sink_present(OutputRig& rig) { return (*rig.output.sink().lock())->has_value(); }

// Threads of this process whose name is the frame writer's.
int writer_threads() {
  // Linux lists one directory per thread here. A thread counts only once it has set its name, so a
  // test expecting 1 first waits for a frame to reach the gate; a test expecting 0 needs the
  // writer joined.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == platform_thread_name(kFrameWriterThreadName);
  }
  return count;
}

// Reads eight bytes at offset 0x30 in the host's byte order. A file that cannot be opened gives 0.
std::uint64_t header_seq(const std::filesystem::path& ring) {
  std::ifstream file(ring, std::ios::binary);
  file.seekg(0x30);
  std::uint64_t value = 0;
  file.read(reinterpret_cast<char*>(&value), sizeof value);
  return value;
}

// Drops the thread body unrun and returns the error a failed launch would give. Its text comes
// back behind "start frame writer: " in the table below.
const ThreadLauncher kRefusingLauncher = [](std::function<void()>) -> std::expected<std::thread, std::string> {
  return std::unexpected("Resource temporarily unavailable");
};

// Each row gets a fresh rig. `from` is the status the output is created with, `device_now` what
// the device answers from then on, and `to` must match both the returned and the stored status.
TEST(StreamStart, TransitionTable) {
  enum class Fault { None, RingCannotOpen, ThreadCannotStart };
  const struct {
    const char* what;
    VirtualCameraStatus from;
    VirtualCameraStatus device_now;  // what the device reports at the start's refresh
    Fault fault;
    std::optional<VirtualCameraError> error;
    VirtualCameraStatus to;
    bool sink;
  } table[] = {
      {"installed: output and writer start", kInstalled, kInstalled, Fault::None, std::nullopt, kStreaming, true},
      {"awaiting approval, approved meanwhile", {State::AwaitingApproval, std::nullopt}, kInstalled, Fault::None,
       std::nullopt, kStreaming, true},
      {"awaiting approval, still waiting", {State::AwaitingApproval, std::nullopt},
       {State::AwaitingApproval, std::nullopt}, Fault::None,
       VirtualCameraError::invalid_state("cannot start from AwaitingApproval"), {State::AwaitingApproval, std::nullopt},
       false},
      {"awaiting approval, device now reports not installed", {State::AwaitingApproval, std::nullopt},
       {State::NotInstalled, std::nullopt}, Fault::None, VirtualCameraError::invalid_state("cannot start from NotInstalled"),
       {State::NotInstalled, std::nullopt}, false},
      {"not installed", {State::NotInstalled, "the media source is registered but no camera is running"}, kInstalled,
       Fault::None, VirtualCameraError::invalid_state("cannot start from NotInstalled"),
       {State::NotInstalled, "the media source is registered but no camera is running"}, false},
      {"unsupported", {State::Unsupported, std::nullopt}, kInstalled, Fault::None,
       VirtualCameraError::invalid_state("cannot start from Unsupported"), {State::Unsupported, std::nullopt}, false},
      {"error", {State::Error, R"(Backend("x"))"}, kInstalled, Fault::None,
       VirtualCameraError::invalid_state("cannot start from Error"), {State::Error, R"(Backend("x"))"}, false},
      {"installed: ring cannot be opened", kInstalled, kInstalled, Fault::RingCannotOpen, std::nullopt, kInstalled,
       false},
      {"installed: writer thread cannot start", kInstalled, kInstalled, Fault::ThreadCannotStart,
       VirtualCameraError::backend("start frame writer: Resource temporarily unavailable"), kInstalled, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    FrameWriterSetup setup;
    if (row.fault == Fault::ThreadCannotStart) setup.launch = kRefusingLauncher;
    OutputRig rig(std::move(setup), row.from);
    rig.gate.open();
    // Must follow the rig's construction, which takes `from` as the device's first answer. Only a
    // start from AwaitingApproval is expected to pick up the new answer: the "not installed" row
    // has a device that now says Installed and is still refused.
    rig.script->set_status(row.device_now);
    // A directory at the ring's path makes opening it as a file fail.
    if (row.fault == Fault::RingCannotOpen) std::filesystem::create_directories(ring_file(rig.dir));

    const auto started = rig.output.start_stream(1280, 720, 30);
    // Tested before `row.error` because this row leaves `error` empty and would otherwise be taken
    // for a success. The text after the prefix comes from the system, so only the kind and the
    // prefix are compared.
    if (row.fault == Fault::RingCannotOpen) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind, VirtualCameraError::Kind::Backend);
      EXPECT_TRUE(started.error().message.starts_with("open ring file: ")) << started.error().message;
    } else if (row.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), *row.error);
    } else {
      ASSERT_TRUE(started);
      EXPECT_EQ(*started, row.to);
    }
    EXPECT_EQ(rig.stored(), row.to);
    EXPECT_EQ(sink_present(rig), row.sink);
    // Limited to refusals by state. The row whose thread cannot start also has an error, but of
    // kind Backend, and makes no claim about the file.
    if (row.error && row.error->kind == VirtualCameraError::Kind::InvalidState) {
      EXPECT_FALSE(std::filesystem::exists(ring_file(rig.dir))) << "a refused start touches no file";
    }
    // The HTTP side must agree with the sink: 204 when one takes the picture, 409 when there is
    // none.
    EXPECT_EQ(rig.post().status, row.sink ? 204 : 409);
  }
}

// Stop and exit must both turn Streaming into Installed and leave any other status as it was,
// including the detail text of the error row.
TEST(StreamStop, TransitionTable) {
  enum class How { Stop, Exit };
  const struct {
    const char* what;
    VirtualCameraStatus from;
    How how;
    VirtualCameraStatus to;
  } table[] = {
      {"streaming, stop", kStreaming, How::Stop, kInstalled},
      {"streaming, exit", kStreaming, How::Exit, kInstalled},
      {"installed, stop", kInstalled, How::Stop, kInstalled},
      {"not installed, stop", {State::NotInstalled, std::nullopt}, How::Stop, {State::NotInstalled, std::nullopt}},
      {"error, stop", {State::Error, R"(Backend("x"))"}, How::Stop, {State::Error, R"(Backend("x"))"}},
      {"unsupported, exit", {State::Unsupported, std::nullopt}, How::Exit, {State::Unsupported, std::nullopt}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    // Created anew for each row, so the count of 1 below covers this row's stop alone. The rig's
    // destructor stops once more, but only after the count is read.
    LogCapture logs;
    const bool streaming = row.from.state == State::Streaming;
    // Streaming is reached by a real start from Installed, so that a sink and a writer exist to be
    // torn down.
    OutputRig rig({}, streaming ? kInstalled : row.from);
    rig.gate.open();
    if (streaming) {
      ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
    }
    if (row.how == How::Stop) {
      const auto stopped = rig.output.stop_stream();
      ASSERT_TRUE(stopped);
      EXPECT_EQ(*stopped, row.to);
      // Expected even where nothing was streaming, as in the "not installed" row.
      EXPECT_EQ(logs.count(log::Level::Info, "Virtual camera stream stopped"), 1);
    } else {
      rig.output.stop_on_exit();
    }
    EXPECT_EQ(rig.stored(), row.to);
    EXPECT_FALSE(sink_present(rig));
    EXPECT_EQ(writer_threads(), 0);
    EXPECT_FALSE(read_ring(ring_file(rig.dir)));
  }
}

TEST(StreamStart, AnUnsupportedFormatIsRefusedBeforeAnyLock) {
  const struct {
    std::uint32_t width, height, fps;
    const char* message;
  } table[] = {
      {1280, 720, 25, "unsupported virtual camera format 1280x720@25"},
      {1920, 1080, 30, "unsupported virtual camera format 1920x1080@30"},
      {720, 1280, 30, "unsupported virtual camera format 720x1280@30"},
      {0, 0, 0, "unsupported virtual camera format 0x0@0"},
  };
  for (const auto& row : table) {
    OutputRig rig;
    // Both locks poisoned: a check made under either would answer their message instead.
    poison(rig.output.sink());
    poison(rig.output.service());
    const auto started = rig.output.start_stream(row.width, row.height, row.fps);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), VirtualCameraError::invalid_frame(row.message));
  }
  // A second rig with intact locks, because `stored()` has to take the service lock, which the
  // loop's rigs have poisoned.
  OutputRig rig;
  ASSERT_FALSE(rig.output.start_stream(1280, 720, 25));
  EXPECT_EQ(rig.stored(), kInstalled);
  EXPECT_FALSE(std::filesystem::exists(ring_file(rig.dir)));
}

TEST(StreamStart, ASecondStartIsRefusedAndTheFirstSessionKeepsRunning) {
  LogCapture logs;
  OutputRig rig;
  rig.gate.open();
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  // The existing sink decides this message. The refused call must leave that sink in place, which
  // the post below shows by still reaching the writer.
  EXPECT_EQ(rig.output.start_stream(1280, 720, 30).error(),
            VirtualCameraError::invalid_state("virtual camera stream is already running"));
  EXPECT_EQ(rig.stored(), kStreaming);
  EXPECT_EQ(rig.post_picture(solid_picture(255, 0, 0)).status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(1));
  EXPECT_EQ(logs.count(log::Level::Info, "Virtual camera stream started at 1280x720@30"), 1);
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Virtual camera stream")) {
      EXPECT_EQ(record.target, "mirelvanta_app_lib::commands::virtual_camera");
    }
  }
}

TEST(StreamStart, StartStopStartReinitialisesTheRingAndPublishingResumes) {
  OutputRig rig;
  rig.gate.open();
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  ASSERT_EQ(rig.post_picture(solid_picture(255, 255, 255)).status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(1));
  // `wait_arrived` counts a frame before the real publish, so white may still be on its way into
  // the ring. The comparison below therefore relies on this value not moving with each frame.
  const std::uint64_t first_generation = header_seq(ring_file(rig.dir));
  ASSERT_TRUE(rig.output.stop_stream());
  EXPECT_FALSE(read_ring(ring_file(rig.dir)));

  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  // A stop and a start together raise the value by exactly 2: if it was 2 in the first session, it
  // is 4 now.
  EXPECT_EQ(header_seq(ring_file(rig.dir)), first_generation + 2);
  EXPECT_FALSE(read_ring(ring_file(rig.dir))) << "a new start holds no frame";
  ASSERT_EQ(rig.post_picture(solid_picture(255, 0, 0)).status, 204);
  // The gate belongs to the rig and counts across sessions, so the first frame of the second
  // session is arrival 2.
  ASSERT_TRUE(rig.gate.wait_arrived(2));
  ASSERT_TRUE(rig.output.stop_stream());  // joins the writer: the frame is in
  ASSERT_TRUE(rig.gate.results().back());
}

// The gate stays closed at first, which pins the writer on the white picture and keeps the red one
// in the queue.
TEST(StreamStop, APictureQueuedJustBeforeStopIsPublishedBeforeItReturnsAndNothingAfter) {
  OutputRig rig;
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  ASSERT_EQ(rig.post_picture(solid_picture(255, 255, 255)).status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(1));                                   // writer busy with white
  ASSERT_EQ(rig.post_picture(solid_picture(255, 0, 0)).status, 204);      // red queued

  // Stop joins the writer, which is held at the gate. Called on this thread it would never return,
  // since the gate is opened only on the next line.
  auto stopped = std::async(std::launch::async, [&] { return rig.output.stop_stream(); });
  rig.gate.open();
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready);
  const auto status = stopped.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, kInstalled);

  const auto results = rig.gate.results();
  ASSERT_EQ(results.size(), 2u) << "both pictures were published before stop returned";
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]) << "the queued picture reached the ring while it was still streaming";
  EXPECT_FALSE(read_ring(ring_file(rig.dir))) << "after stop the ring holds no frame";
  EXPECT_EQ(rig.post().status, 409);
  // Still 2: the post refused with 409 never got as far as the writer.
  EXPECT_EQ(rig.gate.arrived(), 2);
}

TEST(StreamStop, QuittingWhileStreamingLeavesNoWriterAndNoPublishedFrame) {
  OutputRig rig;
  rig.gate.open();
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  ASSERT_EQ(rig.post_picture(solid_picture(0, 255, 0)).status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(1));  // the writer runs (and has named itself)
  EXPECT_EQ(writer_threads(), 1);
  rig.output.stop_on_exit();
  EXPECT_EQ(writer_threads(), 0);
  EXPECT_FALSE(read_ring(ring_file(rig.dir)));
  EXPECT_EQ(rig.stored(), kInstalled);
}

TEST(StreamStop, ExitSkipsABusySinkLockWithoutWaiting) {
  LogCapture logs;
  OutputRig rig;
  rig.gate.open();
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  {
    auto held = rig.output.sink().lock();  // someone else holds the sink lock
    ASSERT_TRUE(held);
    // Run on another thread because this one holds the lock. An exit that waited for it would run
    // into the guard time and fail the check below.
    auto exited = std::async(std::launch::async, [&] { rig.output.stop_on_exit(); });
    ASSERT_EQ(exited.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE((*held)->has_value()) << "the sink was skipped";
  }
  // The service lock was free: the output stopped; the writer now finds the state changed.
  EXPECT_EQ(rig.stored(), kInstalled);
  // The skipped sink still accepts pictures, so the post succeeds although the output is
  // Installed. The refusal comes later, in the writer's publish, and shows up only as a warning.
  EXPECT_EQ(rig.post_picture(solid_picture(255, 0, 0)).status, 204);
  ASSERT_TRUE(rig.gate.wait_arrived(1));
  // Joins the writer, so its warning is certain to be logged before it is counted.
  ASSERT_TRUE(rig.output.stop_stream());
  EXPECT_EQ(logs.count(log::Level::Warn,
                       R"(virtual camera frame push failed: InvalidState("cannot push frame while Installed"))"),
            1);
}

TEST(StreamStop, ExitSkipsABusyServiceLockWithoutWaiting) {
  OutputRig rig;
  rig.gate.open();
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  {
    auto held = rig.output.service().lock();
    ASSERT_TRUE(held);
    auto exited = std::async(std::launch::async, [&] { rig.output.stop_on_exit(); });
    ASSERT_EQ(exited.wait_for(kGuard), std::future_status::ready);
    // Read through the held guard; `rig.stored()` would try to take the same lock again on this
    // thread.
    EXPECT_EQ((*held)->stored_status(), kStreaming) << "the service was skipped";
  }
  EXPECT_FALSE(sink_present(rig)) << "the sink lock was free: the writer was shut down";
  EXPECT_EQ(writer_threads(), 0);
}

TEST(StreamStop, ExitWithAPoisonedSinkLockStillStopsTheOutput) {
  OutputRig rig;
  rig.gate.open();
  ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
  poison(rig.output.sink());
  rig.output.stop_on_exit();
  EXPECT_EQ(rig.stored(), kInstalled);
  EXPECT_FALSE(read_ring(ring_file(rig.dir)));
}

TEST(PoisonedLocks, EveryOperationAnswersItsMessage) {
  const auto service_poisoned = VirtualCameraError::backend("virtual camera state poisoned");
  const auto sink_poisoned = VirtualCameraError::backend("frame sink state poisoned");
  {
    OutputRig rig;
    poison(rig.output.service());
    EXPECT_EQ(rig.output.status().error(), service_poisoned);
    EXPECT_EQ(rig.output.install().error(), service_poisoned);
    EXPECT_EQ(rig.output.uninstall().error(), service_poisoned);
    EXPECT_EQ(rig.output.start_stream(1280, 720, 30).error(), service_poisoned);
    EXPECT_EQ(rig.output.stop_stream().error(), service_poisoned);
    // Neither count can be negative, so a sum of 0 means the device was asked for neither.
    EXPECT_EQ(rig.script->install_calls + rig.script->uninstall_calls, 0);
    EXPECT_FALSE(sink_present(rig)) << "a refused start stores no sink";
  }
  {
    OutputRig rig;
    poison(rig.output.sink());
    // The sink's message, not the service's: start takes the sink lock first and gives up there,
    // leaving the service status alone.
    EXPECT_EQ(rig.output.start_stream(1280, 720, 30).error(), sink_poisoned);
    EXPECT_EQ(rig.stored(), kInstalled);
    // Stop never fails because of the sink lock.
    LogCapture logs;
    const auto stopped = rig.output.stop_stream();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, kInstalled);
    EXPECT_EQ(logs.count(log::Level::Info, "Virtual camera stream stopped"), 1);
  }
  {
    // A stream running when the sink lock was poisoned: stop cannot shut the writer down, but the
    // output stops.
    OutputRig rig;
    rig.gate.open();
    ASSERT_TRUE(rig.output.start_stream(1280, 720, 30));
    ASSERT_EQ(rig.post().status, 204);
    ASSERT_TRUE(rig.gate.wait_arrived(1));  // the writer runs (and has named itself)
    poison(rig.output.sink());
    const auto stopped = rig.output.stop_stream();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, kInstalled);
    // The writer outlives the stop because the poisoned lock keeps its sink out of reach. The
    // rig's destructor skips its own stop for poisoned locks but opens the gate, so the writer
    // cannot be stuck there when it is joined.
    EXPECT_EQ(writer_threads(), 1);
  }
  EXPECT_EQ(writer_threads(), 0) << "the sink's own destruction joins its writer";
}

}  // namespace
}  // namespace mirelvanta
