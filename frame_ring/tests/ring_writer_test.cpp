/*
 * Checks the ring writer by looking at the bytes it leaves in the file and at what a new reader
 * makes of them. Start builds or takes over the file, publish fills slots in turn, and stop
 * empties the ring without deleting it. Further tests cover refused formats and frames, restarts,
 * moves, destruction, the log line and file system errors. One group uses a global hook to look at
 * the ring in the middle of start. Hook and log callback are shared by the whole process, so each
 * test that sets one also resets it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_log.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "ring_test_hooks.hpp"
#include "support/case_name.hpp"
#include "support/ring_files.hpp"

namespace mirelvanta {
namespace {

using ring_testing::PrintTo;

namespace layout = ring_layout;
using ring_testing::camera_frame;
using ring_testing::read_u32;
using ring_testing::read_u64;
using ring_testing::RingImage;
using ring_testing::slot_start;
using ring_testing::uniform_frame;
using ::testing::HasSubstr;
using Kind = VirtualCameraError::Kind;

// Compared as part of the whole error value, so a change of wording in the writer has to be made
// here too.
constexpr const char* kRequiresMessage = "Windows camera requires NV12 1280x720 at 30fps";

// Gives each test its own directory and reads the ring's words back through the file path,
// independently of the writer object.
class RingWriterTest : public ::testing::Test {
 protected:
  ring_testing::TempDir dir;
  // The parent directory does not exist yet. Tests use that to tell whether a call touched the
  // file system at all.
  std::filesystem::path path = dir / "Mirelvanta" / "vcam-ring.bin";
  std::vector<std::uint8_t> destination = std::vector<std::uint8_t>(layout::kFrameBytes);

  // Uses a new reader each time, so no earlier mapping can influence the result. A successful read
  // overwrites destination, which tests then inspect.
  std::optional<FrameInfo> read_once() {
    RingReader reader(path);
    return reader.read_latest(destination, 1280, 720);
  }
  // 0 means never written. Frame n leaves 2 * n + 2 here, and an odd value marks a slot that is
  // being written.
  std::uint64_t slot_seq(std::uint64_t slot) { return read_u64(path, slot_start(slot) + layout::kSlotSeqOffset); }
  std::uint64_t slot_timestamp(std::uint64_t slot) {
    return read_u64(path, slot_start(slot) + layout::kSlotTimestampOffset);
  }
  std::uint64_t frames_published() { return read_u64(path, layout::kFramesPublishedOffset); }
  // Even when the header is at rest and odd while start rewrites it.
  std::uint64_t header_seq() { return read_u64(path, layout::kHeaderSeqOffset); }
};

// Writes the layout out as plain numbers instead of using the layout constants, so an accidental
// change of an offset or size fails here.
TEST_F(RingWriterTest, StartCreatesSizesAndInitialisesTheFile) {
  RingWriter writer(path);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path())) << "creating a writer touches no file";

  ASSERT_TRUE(writer.start(kCameraFormat));
  EXPECT_TRUE(writer.started());
  // 64 header bytes plus three slots of 16 + 1382400 bytes: 64 + 3 * 1382416 = 4147312.
  EXPECT_EQ(std::filesystem::file_size(path), 4147312u);
  EXPECT_EQ(ring_testing::read_magic(path), "MVVCRING");

  struct Field {
    const char* name;
    std::uint64_t offset;
    // Size of the field in bytes, 4 or 8; it selects the read function below.
    int width;
    std::uint64_t value;
  };
  // Slots are 1382416 bytes apart, so slot 2 starts at 64 + 2 * 1382416 = 2764896. Its timestamp
  // follows 8 bytes later.
  const Field fields[] = {
      {"version", 0x08, 4, 1},
      {"slot_count", 0x0C, 4, 3},
      {"width", 0x10, 4, 1280},
      {"height", 0x14, 4, 720},
      {"fps", 0x18, 4, 30},
      {"pixel_format", 0x1C, 4, 0},
      {"frame_bytes", 0x20, 8, 1382400},
      {"frames_published", 0x28, 8, 0},
      {"header_seq (even: a fresh file's 0 + 2)", 0x30, 8, 2},
      {"slot 0 slot_seq", 64, 8, 0},
      {"slot 0 timestamp_ns", 72, 8, 0},
      {"slot 1 slot_seq", 64 + 1382416, 8, 0},
      {"slot 1 timestamp_ns", 72 + 1382416, 8, 0},
      {"slot 2 slot_seq", 64 + 2 * 1382416, 8, 0},
      {"slot 2 timestamp_ns", 72 + 2 * 1382416, 8, 0},
  };
  for (const auto& field : fields) {
    const std::uint64_t actual = field.width == 4 ? read_u32(path, field.offset) : read_u64(path, field.offset);
    EXPECT_EQ(actual, field.value) << field.name;
  }
  EXPECT_FALSE(read_once()) << "no frame before the first publish";
}

struct PreexistingFile {
  const char* name;
  std::uint64_t length;
  // The larger of the old length and 4147312, since start extends a file but never cuts one in
  // these cases.
  std::uint64_t length_after_start;
};

class RingWriterPreexistingFileTest : public RingWriterTest, public ::testing::WithParamInterface<PreexistingFile> {};

// Fills the old file with 0xAB, so that bytes start left alone can be told from bytes it wrote or
// added. Such a file also has a wrong magic and an odd header sequence, and start must take it
// over all the same.
TEST_P(RingWriterPreexistingFileTest, IsExtendedToTheLayoutOrKeptAndItsFrameDataIsNotCleared) {
  const auto& param = GetParam();
  std::filesystem::create_directories(path.parent_path());
  ring_testing::write_file(path, std::vector<std::uint8_t>(param.length, 0xAB));

  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  EXPECT_EQ(std::filesystem::file_size(path), param.length_after_start);

  const auto bytes = ring_testing::read_file(path);
  // The reserved word is the last 8 bytes of the header, so only a file of at least 64 bytes held
  // it before.
  if (param.length >= 64) {
    EXPECT_EQ(read_u64(path, 0x38), 0xABABABABABABABABu) << "the reserved word is never written";
  }
  // Frame data areas keep what they held; new bytes read as zero.
  const std::uint64_t data = slot_start(0) + layout::kSlotDataOffset;
  // The offsets fall on either side of the old end. With 100 old bytes, slot 0's data begins at 80
  // and still reads 0xAB, while 1080 lies in the added part and reads 0. With one byte missing,
  // only the last offset is new.
  for (std::uint64_t offset : {data, data + 1000, slot_start(2) + layout::kSlotDataOffset, param.length_after_start - 1}) {
    EXPECT_EQ(bytes[offset], offset < param.length ? 0xAB : 0x00) << "byte " << offset;
  }

  // Data left over from the old file must not stop a normal publish and read.
  ASSERT_TRUE(writer.publish(camera_frame(0x33, 7)));
  const auto info = read_once();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->timestamp_ns, 7u);
  EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](auto b) { return b == 0x33; }));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RingWriterPreexistingFileTest,
                         ::testing::Values(PreexistingFile{"empty", 0, 4147312},
                                           PreexistingFile{"hundred_bytes", 100, 4147312},
                                           PreexistingFile{"one_byte_short", 4147311, 4147312},
                                           PreexistingFile{"exact", 4147312, 4147312},
                                           PreexistingFile{"five_million_bytes", 5000000, 5000000}),
                         ring_testing::CaseName{});

struct RejectedFormat {
  const char* name;
  VideoFormat format;
};

class RingWriterRejectedFormatTest : public RingWriterTest, public ::testing::WithParamInterface<RejectedFormat> {};

// The format is checked before the directory is created, so a refused start leaves no trace on
// disk.
TEST_P(RingWriterRejectedFormatTest, FailsWithTheRequiredFormatAndCreatesNothing) {
  RingWriter writer(path);
  const auto result = writer.start(GetParam().format);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::invalid_frame(kRequiresMessage));
  EXPECT_FALSE(writer.started());
  EXPECT_FALSE(std::filesystem::exists(path.parent_path())) << "the check comes before any file work";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RingWriterRejectedFormatTest,
    ::testing::Values(RejectedFormat{"full_hd", {1920, 1080, 30, PixelFormat::Nv12}},
                      RejectedFormat{"fps_25", {1280, 720, 25, PixelFormat::Nv12}},
                      RejectedFormat{"bgra", {1280, 720, 30, PixelFormat::Bgra8}},
                      RejectedFormat{"half_size", {640, 360, 30, PixelFormat::Nv12}},
                      RejectedFormat{"zero", {0, 0, 0, PixelFormat::Nv12}}),
    ring_testing::CaseName{});

// The final value is (before | 1) + 1 and the marker is one more than that. 6 gives 9 and then 8;
// an odd 7 left by an interrupted start gives the same. The marker therefore differs from the old
// value even when that was odd already.
struct HeaderSeqCase {
  const char* name;
  std::uint64_t before;
  std::uint64_t during;
  std::uint64_t after;
};

class RingWriterHeaderSeqTest : public RingWriterTest, public ::testing::WithParamInterface<HeaderSeqCase> {};

// What another process sees while `start` holds the header marker.
struct DuringStart {
  std::filesystem::path path;
  // Points to the fixture's buffer, which outlives the call to start.
  std::vector<std::uint8_t>* destination;
  // Stays empty if the hook never ran, which the test checks before it uses the value.
  std::optional<std::uint64_t> header_seq;
  std::optional<FrameInfo> read;
};

TEST_P(RingWriterHeaderSeqTest, IsOddWhileTheHeaderIsRewrittenAndEvenAfter) {
  const auto& param = GetParam();
  auto image = RingImage::valid(2);
  image.set_u64(layout::kHeaderSeqOffset, param.before);
  std::filesystem::create_directories(path.parent_path());
  ring_testing::write_file(path, image.bytes);
  // An odd value already makes the file unreadable, so only even ones can show a frame that start
  // then takes away.
  if (param.before % 2 == 0) {
    EXPECT_TRUE(read_once()) << "the previous run's frame is readable before start";
  }

  DuringStart during{path, &destination, std::nullopt, std::nullopt};
  // Runs inside start, after the marker is written. It opens the file through its own reader, as
  // another process would, and stores what it saw; the checks follow once start has returned.
  ring_test_hooks::after_header_marker = {[](void* context) {
                                            auto& seen = *static_cast<DuringStart*>(context);
                                            seen.header_seq = read_u64(seen.path, layout::kHeaderSeqOffset);
                                            RingReader reader(seen.path);
                                            seen.read = reader.read_latest(*seen.destination, 1280, 720);
                                          },
                                          &during};
  RingWriter writer(path);
  const auto started = writer.start(kCameraFormat);
  // Cleared before the first assertion. A failed assertion leaves the function, and the hook would
  // then still point to the dead local variable.
  ring_test_hooks::after_header_marker = {};

  ASSERT_TRUE(started);
  ASSERT_TRUE(during.header_seq);
  EXPECT_EQ(*during.header_seq, param.during);
  EXPECT_FALSE(during.read) << "a reader finds nothing while the header is being rewritten";
  EXPECT_EQ(header_seq(), param.after);
}

// In the last case before | 1 is the largest 64-bit value, so adding 1 wraps to 0 and the marker
// becomes 1. Parity survives the wrap, which is all that the marker rule needs.
INSTANTIATE_TEST_SUITE_P(Sequences, RingWriterHeaderSeqTest,
                         ::testing::Values(HeaderSeqCase{"fresh", 0, 3, 2}, HeaderSeqCase{"six", 6, 9, 8},
                                           HeaderSeqCase{"seven_left_by_an_interrupted_writer", 7, 9, 8},
                                           HeaderSeqCase{"wraps", 0xFFFFFFFFFFFFFFFEu, 1, 0}),
                         ring_testing::CaseName{});

// Four frames go once around the three slots and one step further, so slot 0 is used twice.
TEST_F(RingWriterTest, PublishesGoToSlotNumberModThreeWithTheirSequenceWords) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));

  for (std::uint64_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(writer.publish(camera_frame(static_cast<std::uint8_t>(0x10 + n), 500 + n)));
    EXPECT_EQ(frames_published(), n + 1);
    // Frame 3 returns to slot 0 and leaves 8 there, replacing the 2 of frame 0.
    EXPECT_EQ(slot_seq(n % 3), 2 * n + 2) << "after frame " << n;
    EXPECT_EQ(slot_timestamp(n % 3), 500 + n);
  }

  struct Slot {
    std::uint64_t frame;
    std::uint64_t seq;
  };
  // Indexed by slot. Slot 0 holds frame 3, and slots 1 and 2 keep frames 1 and 2 from the first
  // round.
  const Slot expected[3] = {{3, 8}, {1, 4}, {2, 6}};
  const auto bytes = ring_testing::read_file(path);
  for (std::uint64_t slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(slot_seq(slot), expected[slot].seq) << "slot " << slot;
    EXPECT_EQ(slot_timestamp(slot), 500 + expected[slot].frame) << "slot " << slot;
    const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(slot_start(slot) + layout::kSlotDataOffset);
    // Every frame is filled with its own byte, 0x10 plus its number, so a mix of two frames in a
    // slot would be noticed.
    const auto frame_byte = static_cast<std::uint8_t>(0x10 + expected[slot].frame);
    EXPECT_TRUE(std::all_of(data, data + layout::kFrameBytes, [&](auto b) { return b == frame_byte; }))
        << "slot " << slot << " holds frame " << expected[slot].frame;
  }

  // With four frames published the newest slot is (4 - 1) mod 3 = 0.
  const auto info = read_once();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (FrameInfo{503, 1280, 720})) << "a read copies slot 0, frame 3";
  EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](auto b) { return b == 0x13; }));
}

// The full_hd and bgra cases carry buffers of the right size for their own format (1920 * 1080 * 3
// / 2 = 3110400 and 1280 * 720 * 4 = 3686400). The expected message shows that it is the format,
// not the length, that gets reported.
struct BadFrame {
  const char* name;
  VideoFormat format;
  std::size_t size;  // SIZE_MAX: no buffer at all
  Kind kind;
  const char* message;
};

class RingWriterBadFrameTest : public RingWriterTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(RingWriterBadFrameTest, IsRejectedAndLeavesTheRingUntouched) {
  const auto& param = GetParam();
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x21, 1)));
  // Taken after one good publish, so the comparison below also covers a filled slot and a nonzero
  // frame count.
  const auto before = ring_testing::read_file(path);

  auto bytes = param.size == SIZE_MAX ? nullptr : uniform_frame(0x77, param.size);
  // Watches the buffer without keeping it alive. In the no_buffer case it is expired from the
  // start, so the check below holds trivially there.
  std::weak_ptr<const std::vector<std::uint8_t>> watch = bytes;
  // Moves the test's only reference into the frame, so the buffer can outlive the call only if the
  // writer holds on to it.
  const auto result = writer.publish(RingFrame{std::move(bytes), 2, param.format});

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, param.kind);
  EXPECT_EQ(result.error().message, param.message);
  EXPECT_TRUE(watch.expired()) << "the writer releases the buffer on failure too";
  EXPECT_TRUE(ring_testing::read_file(path) == before) << "the ring is untouched";
  // The earlier frame is still the newest one, and the writer stays started after the refusal.
  const auto info = read_once();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->timestamp_ns, 1u);
  EXPECT_TRUE(writer.started());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RingWriterBadFrameTest,
    ::testing::Values(
        BadFrame{"one_byte_short", kCameraFormat, 1382399, Kind::InvalidFrame, "expected 1382400 bytes, got 1382399"},
        BadFrame{"one_byte_long", kCameraFormat, 1382401, Kind::InvalidFrame, "expected 1382400 bytes, got 1382401"},
        BadFrame{"no_buffer", kCameraFormat, SIZE_MAX, Kind::InvalidFrame, "expected 1382400 bytes, got 0"},
        BadFrame{"full_hd", {1920, 1080, 30, PixelFormat::Nv12}, 3110400, Kind::InvalidFrame,
                 "expected VideoFormat { width: 1280, height: 720, fps: 30, pixel_format: Nv12 }, got VideoFormat "
                 "{ width: 1920, height: 1080, fps: 30, pixel_format: Nv12 }"},
        BadFrame{"bgra", {1280, 720, 30, PixelFormat::Bgra8}, 3686400, Kind::InvalidFrame,
                 "expected VideoFormat { width: 1280, height: 720, fps: 30, pixel_format: Nv12 }, got VideoFormat "
                 "{ width: 1280, height: 720, fps: 30, pixel_format: Bgra8 }"},
        BadFrame{"fps_60", {1280, 720, 60, PixelFormat::Nv12}, 1382400, Kind::InvalidFrame,
                 "expected VideoFormat { width: 1280, height: 720, fps: 30, pixel_format: Nv12 }, got VideoFormat "
                 "{ width: 1280, height: 720, fps: 60, pixel_format: Nv12 }"}),
    ring_testing::CaseName{});

// The writer copies the frame into the ring and must not keep the caller's buffer, or the caller
// could not count on getting its memory back between frames.
TEST_F(RingWriterTest, PublishReleasesTheBufferOnSuccess) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  auto bytes = uniform_frame(0x01);
  std::weak_ptr<const std::vector<std::uint8_t>> watch = bytes;
  ASSERT_TRUE(writer.publish(RingFrame{std::move(bytes), 0, kCameraFormat}));
  EXPECT_TRUE(watch.expired());
}

// Covers both ways of not being started: never started, where no directory may appear either, and
// stopped after a start. Both give the same error.
TEST_F(RingWriterTest, PublishWhenNotStartedIsAnInvalidStateAndCreatesNothing) {
  RingWriter writer(path);
  auto result = writer.publish(camera_frame(0x01, 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::invalid_state("backend is not started"));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

  ASSERT_TRUE(writer.start(kCameraFormat));
  writer.stop();
  result = writer.publish(camera_frame(0x01, 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::invalid_state("backend is not started"));
}

// Stop resets only the frame count among the words checked here. The slot words 2 and 4 remain, so
// readers must go by the count and not by what the slots hold.
TEST_F(RingWriterTest, StopMarksTheRingEmptyAndKeepsTheFileAndItsSlots) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
  ASSERT_TRUE(writer.publish(camera_frame(0x02, 11)));
  ASSERT_TRUE(read_once());

  writer.stop();
  EXPECT_FALSE(writer.started());
  EXPECT_EQ(frames_published(), 0u);
  EXPECT_EQ(slot_seq(0), 2u) << "the slots still hold their frames";
  EXPECT_EQ(slot_seq(1), 4u);
  EXPECT_EQ(std::filesystem::file_size(path), 4147312u);
  EXPECT_FALSE(read_once()) << "readers find nothing after stop";

  writer.stop();  // harmless when already stopped
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(RingWriterTest, StartAfterStopBumpsHeaderSeqAndClearsTheSlotWords) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
  writer.stop();

  // A second writer object on the same file, so the header sequence has to be carried on from the
  // file: the first start left 2, and this one makes it 4.
  RingWriter next(path);
  ASSERT_TRUE(next.start(kCameraFormat));
  EXPECT_EQ(header_seq(), 4u);
  EXPECT_EQ(frames_published(), 0u);
  EXPECT_EQ(slot_seq(0), 0u);
  EXPECT_EQ(slot_timestamp(0), 0u);
  EXPECT_FALSE(read_once());
  ASSERT_TRUE(next.publish(camera_frame(0x05, 20)));
  // Slot 0 and sequence 2 belong to frame 0, so the frame number does not continue from the
  // earlier run.
  EXPECT_EQ(slot_seq(0), 2u) << "numbering starts again at frame 0";
}

// No stop is needed before a second start. It goes through the full initialisation again, so the
// frame published in between is no longer counted.
TEST_F(RingWriterTest, StartWhileStartedReinitialisesTheRing) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
  ASSERT_TRUE(writer.start(kCameraFormat));
  EXPECT_TRUE(writer.started());
  EXPECT_EQ(header_seq(), 4u);
  EXPECT_EQ(frames_published(), 0u);
  ASSERT_TRUE(writer.publish(camera_frame(0x02, 11)));
  EXPECT_EQ(read_once(), (FrameInfo{11, 1280, 720}));
}

// The refusal comes before anything is changed. The header sequence stays 2 and the next publish
// becomes the second frame, not the first of a new ring.
TEST_F(RingWriterTest, AFailedStartLeavesAStartedWriterAsItWas) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));

  EXPECT_FALSE(writer.start({1920, 1080, 30, PixelFormat::Nv12}));
  EXPECT_TRUE(writer.started());
  EXPECT_EQ(header_seq(), 2u);
  ASSERT_TRUE(writer.publish(camera_frame(0x02, 11)));
  EXPECT_EQ(frames_published(), 2u) << "the running ring goes on where it was";
}

// Destruction is not a stop: the frame count stays 2 and the last frame can still be read. A
// writer process that simply exits relies on this to leave its frames behind.
TEST_F(RingWriterTest, DroppingAStartedWriterLeavesTheFileAsItIs) {
  {
    RingWriter writer(path);
    ASSERT_TRUE(writer.start(kCameraFormat));
    ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
    ASSERT_TRUE(writer.publish(camera_frame(0x02, 11)));
  }
  EXPECT_EQ(frames_published(), 2u);
  EXPECT_EQ(read_once(), (FrameInfo{11, 1280, 720}));
}

// The started state and the path go to the new object, which can publish without another start.
// The old object is not used again.
TEST_F(RingWriterTest, MovedWriterKeepsItsRing) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  RingWriter moved = std::move(writer);
  EXPECT_TRUE(moved.started());
  EXPECT_EQ(moved.path(), path);
  ASSERT_TRUE(moved.publish(camera_frame(0x02, 11)));
  EXPECT_EQ(read_once(), (FrameInfo{11, 1280, 720}));
}

// The log callback below captures nothing, so it needs a global to store its messages in.
std::vector<std::string> g_logged;

// The refused start comes first and must log nothing; the list has to contain exactly the one line
// from the start that succeeded.
TEST_F(RingWriterTest, StartLogsWhereTheRingIs) {
  g_logged.clear();
  set_ring_info_log([](std::string_view message) { g_logged.emplace_back(message); });
  RingWriter writer(path);
  EXPECT_FALSE(writer.start({1920, 1080, 30, PixelFormat::Nv12}));
  ASSERT_TRUE(writer.start(kCameraFormat));
  // Removed before the check, so that later tests do not write into the list.
  set_ring_info_log(nullptr);
  EXPECT_THAT(g_logged,
              ::testing::ElementsAre("Virtual camera ring ready at " + path.string() + " (1280x720 @ 30fps)"));
}

// Each backend failure that a real file system can produce, with its label.
struct BackendFailure {
  const char* name;
  // Puts the obstacle into the temporary directory before the writer is created.
  void (*prepare)(const std::filesystem::path& dir);
  // Joined to the temporary directory to form the ring path, so it has to lead into the obstacle
  // that prepare made.
  const char* relative_path;
  const char* message;  // exact text of the POSIX build
  const char* windows_message_prefix;
};

class RingWriterBackendFailureTest : public ::testing::TestWithParam<BackendFailure> {};

// Start must return the failure as a backend error that names the step that failed, and the writer
// must not count as started afterwards.
TEST_P(RingWriterBackendFailureTest, IsReportedWithItsLabelAndLeavesTheWriterStopped) {
  const auto& param = GetParam();
  ring_testing::TempDir dir;
  param.prepare(dir.path());
  RingWriter writer(dir / param.relative_path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Backend);
#ifdef _WIN32
  // The system's part of the text differs on Windows, so only the label in front of it is
  // compared.
  EXPECT_THAT(result.error().message, ::testing::StartsWith(param.windows_message_prefix));
#else
  EXPECT_EQ(result.error().message, param.message);
#endif
  EXPECT_FALSE(writer.started());
}

// An empty file where the cases need a directory.
void make_regular_file(const std::filesystem::path& dir) { ring_testing::write_file(dir / "blocker", {}); }
// Puts a directory at the ring file's own path. Its parent exists then, so the directory step
// succeeds and opening the file is what fails.
void make_directory(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "Mirelvanta" / "vcam-ring.bin");
}

// The first two cases fail while creating the directory, once with the blocking file as the direct
// parent and once one level higher. The third gets past that step and fails on opening, which is
// why its label differs.
INSTANTIATE_TEST_SUITE_P(
    Failures, RingWriterBackendFailureTest,
    ::testing::Values(
        BackendFailure{"parent_is_a_regular_file", make_regular_file, "blocker/vcam-ring.bin",
                       "create ring directory: Not a directory (os error 20)", "create ring directory: "},
        BackendFailure{"ancestor_is_a_regular_file", make_regular_file, "blocker/Mirelvanta/vcam-ring.bin",
                       "create ring directory: Not a directory (os error 20)", "create ring directory: "},
        BackendFailure{"ring_path_is_a_directory", make_directory, "Mirelvanta/vcam-ring.bin",
                       "open ring file: Is a directory (os error 21)", "open ring file: "}),
    ring_testing::CaseName{});

}  // namespace
}  // namespace mirelvanta
