/*
 * Checks when a RingReader hands out a frame and when it gives nothing instead. One table feeds it
 * ring images edited in memory and written to disk; the fixture tests run a real RingWriter beside
 * it to cover mapping, release, restart and stop. A second table goes through the ring_test_hooks
 * callbacks, which let the writer, or a raw write to the file, act in the middle of a single read.
 * Frames carry distinct fill bytes and timestamps, so a result shows which publish it came from.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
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
using ring_testing::RingImage;
using ring_testing::slot_start;

bool all_bytes(const std::vector<std::uint8_t>& bytes, std::uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == value; });
}

// Files as a foreign, damaged or half-written ring could leave them. Each is written from scratch and read
// by a fresh reader.
struct CraftedFile {
  // Becomes the test name through CaseName, so it must be unique in its table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  // A std::function rather than a plain pointer, because the factories below return lambdas that
  // capture their arguments.
  std::function<void(RingImage&)> change;
  bool readable;
  // The cases are built by position, so the order of these fields matters. A case that needs only
  // the expected size must still spell out the destination bytes before it.
  std::uint64_t destination_bytes = layout::kFrameBytes;
  std::uint32_t expected_width = 1280;
  std::uint32_t expected_height = 720;
  std::uint64_t timestamp_ns = 1000;  // of the frame a readable file yields
};

class RingReaderCraftedFileTest : public ::testing::TestWithParam<CraftedFile> {};

TEST_P(RingReaderCraftedFileTest, YieldsAFrameOnlyFromAConsistentHeaderAndSlot) {
  const auto& param = GetParam();
  // Declared before the reader, so that the reader is destroyed first and the directory is removed
  // last.
  ring_testing::TempDir dir;
  const auto path = dir / "vcam-ring.bin";
  auto image = RingImage::valid(1, 0x40);
  param.change(image);
  ring_testing::write_file(path, image.bytes);

  RingReader reader(path);
  std::vector<std::uint8_t> destination(param.destination_bytes, 0xEE);
  const auto info = reader.read_latest(destination, param.expected_width, param.expected_height);
  if (!param.readable) {
    EXPECT_FALSE(info);
    return;
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->timestamp_ns, param.timestamp_ns);
  EXPECT_EQ(info->width, param.expected_width);
  EXPECT_EQ(info->height, param.expected_height);
  EXPECT_TRUE(reader.mapped());
}

// Leaves the image valid, for cases whose outcome depends only on the destination or the expected
// size.
void keep(RingImage&) {}
std::function<void(RingImage&)> resize(std::size_t length) {
  // Captures by value, since the closure runs long after the factory has returned. A length beyond
  // the image pads it with zero bytes.
  return [length](RingImage& image) { image.bytes.resize(length); };
}
std::function<void(RingImage&)> set32(std::uint64_t offset, std::uint32_t value) {
  return [=](RingImage& image) { image.set_u32(offset, value); };
}
std::function<void(RingImage&)> set64(std::uint64_t offset, std::uint64_t value) {
  return [=](RingImage& image) { image.set_u64(offset, value); };
}
// A consistent header for another picture size: width, height and frame_bytes agree.
std::function<void(RingImage&)> dimensions(std::uint32_t width, std::uint32_t height) {
  // 640x360 gives 640 * 360 * 3 / 2 = 345600 frame bytes. The stride follows from that, so the
  // file is resized to three slots of the new size; slot 0 still begins right after the header,
  // whatever the picture size.
  return [=](RingImage& image) {
    image.set_u32(layout::kWidthOffset, width);
    image.set_u32(layout::kHeightOffset, height);
    image.set_u64(layout::kFrameBytesOffset, std::uint64_t{width} * height * 3 / 2);
    const std::uint64_t stride = layout::slot_stride(std::uint64_t{width} * height * 3 / 2);
    image.bytes.resize(layout::kHeaderSize + 3 * stride);
    image.set_u64(layout::kHeaderSize + layout::kSlotSeqOffset, 2);
    image.set_u64(layout::kHeaderSize + layout::kSlotTimestampOffset, 1000);
  };
}

// 64 header bytes, 16 for the slot's own words and the 1280 * 720 * 3 / 2 frame bytes make
// 1382480. A file ending exactly here is readable although slots 1 and 2 are absent, because the
// only published frame is in slot 0; one byte less is not.
constexpr std::uint64_t kSlot0DataEnd = 64 + 16 + 1382400;

// Where a wrong header would also clash with the caller's arguments, those are adjusted to agree
// with it, so that the property under test decides. frame_bytes_one_more passes a 1382401-byte
// destination, and odd_width expects 1281x720 with 1281 * 720 * 3 / 2 = 1383480 bytes, a whole
// number, which leaves the odd width as the reason to refuse. Keep this up when adding a case.
INSTANTIATE_TEST_SUITE_P(
    Files, RingReaderCraftedFileTest,
    ::testing::Values(
        CraftedFile{"valid", keep, true},
        CraftedFile{"empty_file", resize(0), false},
        CraftedFile{"shorter_than_the_header", resize(63), false},
        CraftedFile{"header_only", resize(64), false},
        CraftedFile{"ends_inside_the_frame", resize(kSlot0DataEnd - 1), false},
        CraftedFile{"ends_right_after_the_frame", resize(kSlot0DataEnd), true},
        CraftedFile{"longer_than_the_layout", resize(5000000), true},
        CraftedFile{"bad_magic", set64(layout::kMagicOffset, 0x474E49524356564Eu), false},
        CraftedFile{"no_magic", set64(layout::kMagicOffset, 0), false},
        CraftedFile{"version_2", set32(layout::kVersionOffset, 2), false},
        CraftedFile{"version_0", set32(layout::kVersionOffset, 0), false},
        CraftedFile{"two_slots", set32(layout::kSlotCountOffset, 2), false},
        CraftedFile{"four_slots", set32(layout::kSlotCountOffset, 4), false},
        CraftedFile{"header_being_rewritten", set64(layout::kHeaderSeqOffset, 3), false},
        CraftedFile{"width_0", set32(layout::kWidthOffset, 0), false},
        CraftedFile{"height_0", set32(layout::kHeightOffset, 0), false},
        CraftedFile{"odd_width", dimensions(1281, 720), false, 1383480, 1281, 720},
        CraftedFile{"odd_height", dimensions(1280, 721), false, 1384320, 1280, 721},
        CraftedFile{"bgra_pixel_format", set32(layout::kPixelFormatOffset, 1), false},
        CraftedFile{"unknown_pixel_format", set32(layout::kPixelFormatOffset, 7), false},
        CraftedFile{"frame_bytes_one_more", set64(layout::kFrameBytesOffset, 1382401), false, 1382401},
        CraftedFile{"frame_bytes_as_bgra", set64(layout::kFrameBytesOffset, 3686400), false, 3686400},
        CraftedFile{"destination_one_byte_short", keep, false, 1382399},
        CraftedFile{"destination_one_byte_long", keep, false, 1382401},
        CraftedFile{"width_times_height_times_3_overflows",
                    [](RingImage& image) {
                      // Both values are even and non-zero. Their product, 2^64 - 2^34 + 4, still
                      // fits in 64 bits, but three times that does not, so a size computed without
                      // an overflow check would wrap.
                      image.set_u32(layout::kWidthOffset, 0xFFFFFFFE);
                      image.set_u32(layout::kHeightOffset, 0xFFFFFFFE);
                    },
                    false},
        CraftedFile{"no_frame_published", set64(layout::kFramesPublishedOffset, 0), false},
        CraftedFile{"newest_slot_never_written", set64(layout::kFramesPublishedOffset, 2), false},
        CraftedFile{"slot_being_written", set64(slot_start(0), 3), false},
        CraftedFile{"slot_never_written", set64(slot_start(0), 0), false},
        CraftedFile{"newest_slot_beyond_the_file",
                    [](RingImage& image) {
                      // Three published frames make slot (3 - 1) mod 3 = 2 the newest. It gets an
                      // even sequence, as a complete slot has, but the file ends 8 bytes into it:
                      // the sequence word can be read while the timestamp and the frame lie past
                      // the end.
                      image.set_u64(layout::kFramesPublishedOffset, 3);
                      image.set_u64(slot_start(2), 6);
                      image.bytes.resize(slot_start(2) + 8);
                    },
                    false},
        CraftedFile{"frames_published_huge_picks_slot_by_mod_3",
                    set64(layout::kFramesPublishedOffset, 0xFFFFFFFFFFFFFFFDu), true},  // (S - 1) mod 3 = 0
        CraftedFile{"fps_is_not_examined", set32(layout::kFpsOffset, 0), true},
        CraftedFile{"reserved_word_is_ignored", set64(0x38, 0xFFFFFFFFFFFFFFFFu), true},
        CraftedFile{"other_dimensions_than_expected", keep, false, 1382400, 640, 360},
        CraftedFile{"same_bytes_other_shape", dimensions(640, 360), false, 345600, 1280, 720},
        CraftedFile{"small_ring_read_with_its_own_size", dimensions(640, 360), true, 345600, 640, 360}),
    ring_testing::CaseName{});

class RingReaderTest : public ::testing::Test {
 protected:
  ring_testing::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it.
  std::filesystem::path path = dir / "vcam-ring.bin";
  std::vector<std::uint8_t> destination = std::vector<std::uint8_t>(layout::kFrameBytes);
};

TEST_F(RingReaderTest, MissingFileGivesNothingAndCreatesNothing) {
  // The parent directory is missing as well, so the last check would notice even a directory made
  // on the way to opening the file.
  const auto missing = dir / "Mirelvanta" / "vcam-ring.bin";
  RingReader reader(missing);
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720));
  EXPECT_FALSE(reader.mapped());
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path())) << "only the writer creates the file";
}

TEST_F(RingReaderTest, KeepsItsMappingUntilReleasedAndThenOpensAfresh) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));

  RingReader reader(path);
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{10, 1280, 720}));
  EXPECT_TRUE(reader.mapped());
  // Published while the reader stays mapped: the next read must show the new frame without a
  // release in between.
  ASSERT_TRUE(writer.publish(camera_frame(0x02, 11)));
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{11, 1280, 720}));
  EXPECT_TRUE(all_bytes(destination, 0x02));

  reader.release();
  EXPECT_FALSE(reader.mapped());
  reader.release();  // harmless twice
  // The same frame comes back a second time, so a reader does not hold back a frame it has already
  // delivered.
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{11, 1280, 720}));
  EXPECT_TRUE(reader.mapped());
}

TEST_F(RingReaderTest, AForeignFileIsNotKeptMapped) {
  auto image = RingImage::valid(1);
  image.set_u32(layout::kVersionOffset, 9);
  ring_testing::write_file(path, image.bytes);
  RingReader reader(path);
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720));
  // The refused header alone must drop the mapping; nothing here calls release.
  EXPECT_FALSE(reader.mapped());
}

TEST_F(RingReaderTest, RecoversOnceAWriterStartsOnAHalfInitialisedFile) {
  auto image = RingImage::valid(1);
  // An odd header sequence together with a zero magic imitates a writer that died while setting up
  // the header.
  image.set_u64(layout::kHeaderSeqOffset, 5);
  image.set_u64(layout::kMagicOffset, 0);
  ring_testing::write_file(path, image.bytes);

  RingReader reader(path);
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720));
  reader.release();

  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  // The sequence goes on from the 5 found in the file to the next even value instead of starting
  // over.
  EXPECT_EQ(ring_testing::read_u64(path, layout::kHeaderSeqOffset), 6u);
  // The header is valid by now, but no frame has been published since the start, so the read is
  // still empty.
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720));
  reader.release();
  ASSERT_TRUE(writer.publish(camera_frame(0x09, 99)));
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{99, 1280, 720}));
}

TEST_F(RingReaderTest, AfterStopFindsNothingAlthoughTheSlotsHoldData) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
  RingReader reader(path);
  // Proves that the frame was readable, so that the empty reads below can only come from the stop.
  ASSERT_TRUE(reader.read_latest(destination, 1280, 720));
  writer.stop();
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720)) << "while still mapped";
  reader.release();
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720)) << "mapped afresh";
}

// A writer acting while a reader is between its copy and its re-checks (or, with `before_copy`, between
// its first loads and its copy): only a change that leaves the reader's slot, header and frame count as
// they were lets the copy through.
struct DuringCopy {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; what they need arrives
  // as arguments.
  void (*act)(RingWriter& writer, const std::filesystem::path& path);
  bool accepted;
  bool before_copy = false;
};

// Takes the parameter through WithParamInterface because RingReaderTest is already a
// ::testing::Test, and TestWithParam would bring in a second one.
class RingReaderDuringCopyTest : public RingReaderTest, public ::testing::WithParamInterface<DuringCopy> {};

// Bundles what the hook needs, since the callback receives a single untyped pointer.
struct CopyContext {
  const DuringCopy* param;
  RingWriter* writer;
  std::filesystem::path path;
  int calls = 0;
};

TEST_P(RingReaderDuringCopyTest, ReChecksCatchEveryChangeThatCouldTearTheCopy) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  // The fourth frame wraps round to slot (4 - 1) mod 3 = 0 with timestamp 103 and fill byte 0x13.
  // The table below relies on slot 0 being the one under copy.
  for (std::uint8_t n = 0; n < 4; ++n) ASSERT_TRUE(writer.publish(camera_frame(0x10 + n, 100 + n)));

  RingReader reader(path);
  CopyContext context{&GetParam(), &writer, path};
  // Must be a reference: a copy would leave the real hook unset and the change would never happen.
  auto& hook = GetParam().before_copy ? ring_test_hooks::before_frame_copy : ring_test_hooks::after_frame_copy;
  hook = {[](void* opaque) {
            auto& c = *static_cast<CopyContext*>(opaque);
            // Acts on the first call only but counts them all, so the check for exactly one call
            // also shows that a refused copy is not tried again within the same read.
            if (c.calls++ == 0) c.param->act(*c.writer, c.path);
          },
          &context};
  const auto info = reader.read_latest(destination, 1280, 720);
  // Cleared before `context` goes out of scope, as the hook holds a pointer to it and would
  // outlive this test.
  hook = {};

  EXPECT_EQ(context.calls, 1);
  if (GetParam().accepted) {
    // The frame chosen before the change is expected, even when newer ones with timestamp 900 were
    // published meanwhile.
    EXPECT_EQ(info, (FrameInfo{103, 1280, 720}));
    EXPECT_TRUE(all_bytes(destination, 0x13));
  } else {
    EXPECT_FALSE(info);
  }
}

// Returns void because ASSERT_TRUE needs that. A failure ends only this helper, not the test that
// called it.
void publish(RingWriter& writer, int count) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(writer.publish(camera_frame(0x50, 900)));
}

// With four frames out, the fifth and sixth go into slots 1 and 2 and the seventh into slot 0. Two
// publishes therefore spare the slot being copied and three overwrite it. The two also raise the
// frame count, so a count that merely grows must not cause a refusal.
INSTANTIATE_TEST_SUITE_P(
    Changes, RingReaderDuringCopyTest,
    ::testing::Values(
        DuringCopy{"nothing", [](RingWriter&, const std::filesystem::path&) {}, true},
        DuringCopy{"two_publishes_into_the_other_slots",
                   [](RingWriter& writer, const std::filesystem::path&) { publish(writer, 2); }, true},
        DuringCopy{"writer_laps_the_slot",
                   [](RingWriter& writer, const std::filesystem::path&) { publish(writer, 3); }, false},
        DuringCopy{"writer_restarts",
                   [](RingWriter& writer, const std::filesystem::path&) { ASSERT_TRUE(writer.start(kCameraFormat)); },
                   false},
        DuringCopy{"writer_stops", [](RingWriter& writer, const std::filesystem::path&) { writer.stop(); }, false},
        DuringCopy{"slot_seq_changes_alone",
                   [](RingWriter&, const std::filesystem::path& path) {
                     // Even, like the sequence of a complete slot, so only a comparison with the
                     // value seen before the copy can catch it.
                     ring_testing::write_u64(path, slot_start(0), 14);
                   },
                   false},
        DuringCopy{"magic_changes_alone",
                   [](RingWriter&, const std::filesystem::path& path) {
                     ring_testing::write_u64(path, layout::kMagicOffset, 0);
                   },
                   false},
        DuringCopy{"header_seq_changes_alone",
                   [](RingWriter&, const std::filesystem::path& path) {
                     // Even again: the header does not look half-written, it only differs from the
                     // one the read began with.
                     ring_testing::write_u64(path, layout::kHeaderSeqOffset, 4);
                   },
                   false},
        DuringCopy{"frames_published_drops_to_zero_alone",
                   [](RingWriter&, const std::filesystem::path& path) {
                     ring_testing::write_u64(path, layout::kFramesPublishedOffset, 0);
                   },
                   false},
        // What another writer's frame with the same slot_seq looks like, after the file was zeroed.
        DuringCopy{"timestamp_changes_alone_before_the_copy",
                   [](RingWriter&, const std::filesystem::path& path) {
                     // The slot sequence stays as it was, so comparing that alone would let the
                     // copy pass; the timestamp has to be checked again too.
                     ring_testing::write_u64(path, slot_start(0) + layout::kSlotTimestampOffset, 600);
                   },
                   false, true}),
    ring_testing::CaseName{});

}  // namespace
}  // namespace mirelvanta
