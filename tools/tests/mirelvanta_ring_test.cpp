// Runs mirelvanta-ring as a user would and checks its exit codes, its output and what it did to files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_writer.hpp"
#include "support/case_name.hpp"
#include "support/child_process.hpp"
#include "support/ring_files.hpp"

namespace mirelvanta {
namespace {

using ring_testing::PrintTo;

namespace layout = ring_layout;
using ring_testing::camera_frame;
using ring_testing::read_u64;
using ring_testing::slot_start;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cases' setup and check functions use the fixture's members, so they are public.
class RingToolTest : public ::testing::Test {
 public:
  ring_testing::TempDir dir;
  std::filesystem::path ring = dir / "ring.bin";
  std::filesystem::path output = dir / "out.bin";

  // Lays out the input files only. The ring file is left out, so a case that finds one knows that
  // its setup or the tool made it.
  void SetUp() override {
    // An arbitrary but uniform byte, so that the checks can recognise this file's content in the
    // ring's slots.
    ring_testing::write_file(dir / "frame.nv12", std::vector<std::uint8_t>(layout::kFrameBytes, 0x5A));
    // One byte below the required size, the closest wrong length.
    ring_testing::write_file(dir / "short.nv12", std::vector<std::uint8_t>(layout::kFrameBytes - 1, 0x5A));
    // Red, blue (top row); green, white (bottom row); alpha varies and must not matter.
    ring_testing::write_file(dir / "picture.rgba",
                             std::vector<std::uint8_t>{255, 0, 0, 0, 0, 0, 255, 9, 0, 255, 0, 200, 255, 255, 255, 255});
    // A 2 x 2 picture needs 16 bytes; this is one less.
    ring_testing::write_file(dir / "short.rgba", std::vector<std::uint8_t>(15, 1));
  }

  // Runs the tool; "{ring}" and "{dir}" in the arguments stand for this test's ring file and directory.
  ring_testing::RunResult run(std::vector<std::string> arguments) {
    // The vector is this function's own copy, so the placeholders in the case table stay as they
    // are.
    for (auto& argument : arguments) argument = expand(argument);
    return ring_testing::run_program(ring_testing::sibling_program("mirelvanta-ring"), arguments);
  }
  std::string expand(std::string text) {
    replace(text, "{ring}", ring.string());
    replace(text, "{dir}", dir.path().string());
    return text;
  }

  // Four frames (bytes 0x10 + n, timestamps 500 + n), then the writer is dropped without stop.
  void publish_four_frames() {
    RingWriter writer(ring);
    ASSERT_TRUE(writer.start(kCameraFormat));
    // Four frames for three slots: the last one wraps round and overwrites slot 0, which lets the
    // cases tell the newest frame from the first slot in order.
    for (std::uint8_t n = 0; n < 4; ++n) ASSERT_TRUE(writer.publish(camera_frame(0x10 + n, 500 + n)));
  }
  // Leaves a complete ring file on disk that no longer offers a frame, which is a different
  // situation from a missing file.
  void publish_and_stop() {
    RingWriter writer(ring);
    ASSERT_TRUE(writer.start(kCameraFormat));
    ASSERT_TRUE(writer.publish(camera_frame(0x10, 500)));
    writer.stop();
  }
  // The frame bytes of one slot, without its header. The ring file must have its full size, as the
  // range is taken without a check.
  std::vector<std::uint8_t> slot_data(std::uint64_t slot) {
    const auto bytes = ring_testing::read_file(ring);
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(slot_start(slot) + layout::kSlotDataOffset);
    return {begin, begin + layout::kFrameBytes};
  }

 private:
  // The search goes on behind the inserted value, so a value that itself contains the token can't
  // make the loop run forever.
  static void replace(std::string& text, const std::string& token, const std::string& value) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
};

// One run of the tool: what to prepare, what to pass and what to expect. Placeholders are expanded
// in arguments, out and err alike. An empty out or err matches anything, so "" means that the
// stream isn't checked, not that it must be empty.
struct ToolCase {
  const char* name;
  void (*setup)(RingToolTest&);
  std::vector<std::string> arguments;
  int exit_code;
  const char* out;  // the output starts with this
  const char* err;  // the error output contains this
  // Optional look at the files afterwards. It runs even if the exit code or output was wrong,
  // because those checks are EXPECTs and don't end the test.
  void (*check)(RingToolTest&) = nullptr;
};

// Adds the parameter to the shared fixture, so that the table cases and the plain tests below use
// the same files and helpers.
class RingToolCaseTest : public RingToolTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(RingToolCaseTest, ExitsAndAnswersAsDocumented) {
  const auto& param = GetParam();
  param.setup(*this);
  const auto result = run(param.arguments);
  // Shows both streams on a mismatch, since the tool explains its exit code there.
  EXPECT_EQ(result.exit_code, param.exit_code) << "stdout: " << result.out << "\nstderr: " << result.err;
  EXPECT_THAT(result.out, StartsWith(expand(param.out)));
  EXPECT_THAT(result.err, HasSubstr(expand(param.err)));
  if (param.check != nullptr) param.check(*this);
}

void nothing(RingToolTest&) {}
void four_frames(RingToolTest& test) { test.publish_four_frames(); }
void stopped(RingToolTest& test) { test.publish_and_stop(); }
// Shorter than the 64-byte header, so the tool fails before it can read frame_bytes.
void ten_byte_file(RingToolTest& test) { ring_testing::write_file(test.ring, std::vector<std::uint8_t>(10)); }
// Cuts a valid ring to 100 bytes: the header is whole, so the tool reads frame_bytes and gets as
// far as working out how much the slot headers need.
void header_only(RingToolTest& test) {
  auto image = ring_testing::RingImage::valid(1);
  image.bytes.resize(100);
  ring_testing::write_file(test.ring, image.bytes);
}

void no_output(RingToolTest& test) { EXPECT_FALSE(std::filesystem::exists(test.output)); }
// Shows that bad input was refused before the writer started, since starting it would have created
// the file.
void no_ring(RingToolTest& test) { EXPECT_FALSE(std::filesystem::exists(test.ring)); }
void newest_frame_written(RingToolTest& test) {
  // 0x13 is the fill byte of the fourth frame, 0x10 + 3.
  EXPECT_EQ(ring_testing::read_file(test.output), std::vector<std::uint8_t>(layout::kFrameBytes, 0x13));
}
// Three frames fill the three slots once each, in order. Stopping resets the published count but
// leaves the slots as they were, so their content can still be compared.
void file_published_three_times_then_stopped(RingToolTest& test) {
  EXPECT_EQ(read_u64(test.ring, layout::kFramesPublishedOffset), 0u) << "stopped at the end";
  for (std::uint64_t slot = 0; slot < 3; ++slot) {
    // Frame n ends with sequence number 2n + 2, so the slots hold 2, 4 and 6.
    EXPECT_EQ(read_u64(test.ring, slot_start(slot)), 2 * slot + 2);
    EXPECT_EQ(test.slot_data(slot), std::vector<std::uint8_t>(layout::kFrameBytes, 0x5A)) << "slot " << slot;
  }
}
// Works on the two frames that the case publishes, which land in slots 0 and 1 and can still be
// read after the stop.
void pattern_moves_and_is_video_range(RingToolTest& test) {
  const auto first = test.slot_data(0), second = test.slot_data(1);
  EXPECT_NE(first, second) << "the pattern moves from frame to frame";
  // NV12 stores one luma byte per pixel first, 921600 here, and the remaining 460800 bytes are
  // chroma. The two parts have different upper limits, 235 and 240, and so are checked apart.
  const auto luma_end = first.begin() + 1280 * 720;
  EXPECT_TRUE(std::all_of(first.begin(), luma_end, [](auto y) { return y >= 16 && y <= 235; }));
  EXPECT_TRUE(std::all_of(luma_end, first.end(), [](auto c) { return c >= 16 && c <= 240; }));
}
// The first four bytes are the luma of red, blue, green and white. The last two are the one chroma
// pair shared by all four pixels: their red, green and blue each add up to 510, so the average is
// a grey and both chroma values are the neutral 128.
void converted_two_by_two(RingToolTest& test) {
  EXPECT_EQ(ring_testing::read_file(test.output), (std::vector<std::uint8_t>{62, 31, 172, 235, 128, 128}));
}

// What info prints after publish_four_frames. Frame n goes to slot n modulo 3 with sequence number
// 2n + 2, so slot 0 holds the fourth frame (8, timestamp 503) while slots 1 and 2 still hold the
// second and third. Spacing and line ends count, because the text is compared as it is.
constexpr const char* kPublishedInfo = R"({
  "magic": "MVVCRING",
  "version": 1,
  "slot_count": 3,
  "width": 1280,
  "height": 720,
  "fps": 30,
  "pixel_format": 0,
  "frame_bytes": 1382400,
  "frames_published": 4,
  "header_seq": 2,
  "slots": [
    { "slot_seq": 8, "timestamp_ns": 503 },
    { "slot_seq": 4, "timestamp_ns": 501 },
    { "slot_seq": 6, "timestamp_ns": 502 }
  ]
}
)";

// Must name the same file as the fixture's output member, because the checks look there.
const std::string kOut = "{dir}/out.bin";

// Exit code 2 stands for a wrong command line or input size, 1 for files that can't be used. The
// frame rates 0 and 1001 are the nearest values outside the allowed range. The publish cases that
// succeed run at 1000 frames per second to be quick, yet the ready message still says 30fps, as
// --fps doesn't change the ring's format. The huge conversion asks for 65536 x 65536 x 4 =
// 17179869184 bytes, and must end with the size message and not with a failed allocation.
INSTANTIATE_TEST_SUITE_P(
    Commands, RingToolCaseTest,
    ::testing::Values(
        ToolCase{"no_command", nothing, {}, 2, "", "Usage: mirelvanta-ring COMMAND"},
        ToolCase{"help", nothing, {"--help"}, 0, "Usage: mirelvanta-ring COMMAND", ""},
        ToolCase{"info_help", nothing, {"info", "--help"}, 0, "Usage: mirelvanta-ring info", ""},
        ToolCase{"read_help", nothing, {"read", "--help"}, 0, "Usage: mirelvanta-ring read", ""},
        ToolCase{"publish_help", nothing, {"publish", "--help"}, 0, "Usage: mirelvanta-ring publish", ""},
        ToolCase{"convert_help", nothing, {"convert", "--help"}, 0, "Usage: mirelvanta-ring convert", ""},
        ToolCase{"unknown_command", nothing, {"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        ToolCase{"unknown_option", nothing, {"info", "--rign", "{ring}"}, 2, "", "unknown option '--rign'"},
        ToolCase{"option_without_value", nothing, {"info", "--ring"}, 2, "", "option '--ring' needs a value"},

        ToolCase{"info", four_frames, {"info", "--ring", "{ring}"}, 0, kPublishedInfo, ""},
        ToolCase{"info_with_equals", four_frames, {"info", "--ring={ring}"}, 0, kPublishedInfo, ""},
        ToolCase{"info_missing_file", nothing, {"info", "--ring", "{ring}"}, 1, "", "no ring file at {ring}"},
        ToolCase{"info_ten_byte_file", ten_byte_file, {"info", "--ring", "{ring}"}, 1, "",
                 "ring file {ring} is too short: 10 bytes, its header and slot headers need 64"},
        ToolCase{"info_header_without_slots", header_only, {"info", "--ring", "{ring}"}, 1, "",
                 "ring file {ring} is too short: 100 bytes, its header and slot headers need 2764912"},

        ToolCase{"read", four_frames, {"read", "--ring", "{ring}", kOut}, 0,
                 "{ \"timestamp_ns\": 503, \"width\": 1280, \"height\": 720 }\n", "", newest_frame_written},
        ToolCase{"read_after_stop", stopped, {"read", "--ring", "{ring}", kOut}, 1, "",
                 "no complete 1280x720 frame in {ring}", no_output},
        ToolCase{"read_missing_ring", nothing, {"read", "--ring", "{ring}", kOut}, 1, "",
                 "no complete 1280x720 frame in {ring}", no_output},
        ToolCase{"read_without_output", four_frames, {"read", "--ring", "{ring}"}, 2, "",
                 "read needs exactly one output file"},

        ToolCase{"publish_file", nothing,
                 {"publish", "--ring", "{ring}", "--count", "3", "--fps", "1000", "{dir}/frame.nv12"}, 0,
                 "published 3 frames to {ring}", "Virtual camera ring ready at {ring} (1280x720 @ 30fps)",
                 file_published_three_times_then_stopped},
        ToolCase{"publish_pattern", nothing, {"publish", "--ring", "{ring}", "--count", "2", "--fps", "1000"}, 0,
                 "published 2 frames to {ring}", "", pattern_moves_and_is_video_range},
        ToolCase{"publish_short_file", nothing, {"publish", "--ring", "{ring}", "{dir}/short.nv12"}, 2, "",
                 "expected 1382400 bytes, got 1382399", no_ring},
        ToolCase{"publish_missing_file", nothing, {"publish", "--ring", "{ring}", "{dir}/absent.nv12"}, 1, "",
                 "cannot read {dir}/absent.nv12", no_ring},
        ToolCase{"publish_fps_0", nothing, {"publish", "--ring", "{ring}", "--fps", "0"}, 2, "",
                 "--fps must be a whole number from 1 to 1000", no_ring},
        ToolCase{"publish_fps_1001", nothing, {"publish", "--ring", "{ring}", "--fps", "1001"}, 2, "",
                 "--fps must be a whole number from 1 to 1000", no_ring},
        ToolCase{"publish_count_not_a_number", nothing, {"publish", "--ring", "{ring}", "--count", "3x"}, 2, "",
                 "--count must be a whole number", no_ring},

        ToolCase{"convert", nothing,
                 {"convert", "--width", "2", "--height", "2", "{dir}/picture.rgba", kOut}, 0, "", "",
                 converted_two_by_two},
        ToolCase{"convert_short_input", nothing,
                 {"convert", "--width", "2", "--height", "2", "{dir}/short.rgba", kOut}, 2, "",
                 "expected 16 RGBA bytes, got 15", no_output},
        ToolCase{"convert_odd_width", nothing,
                 {"convert", "--width", "3", "--height", "2", "{dir}/picture.rgba", kOut}, 2, "",
                 "frame dimensions must be non-zero and even", no_output},
        ToolCase{"convert_huge_size_allocates_nothing", nothing,
                 {"convert", "--width", "65536", "--height", "65536", "{dir}/picture.rgba", kOut}, 2, "",
                 "expected 17179869184 RGBA bytes, got 16", no_output},
        ToolCase{"convert_without_height", nothing, {"convert", "--width", "2", "{dir}/picture.rgba", kOut}, 2, "",
                 "convert needs --width and --height", no_output},
        ToolCase{"convert_missing_input", nothing,
                 {"convert", "--width", "2", "--height", "2", "{dir}/absent.rgba", kOut}, 1, "",
                 "cannot read {dir}/absent.rgba", no_output}),
    ring_testing::CaseName{});

TEST_F(RingToolTest, RingDefaultsToTheResolvedPath) {
  publish_four_frames();
  // Set for the tool to inherit, and kept in scope until the run is over. No --ring is passed, so
  // only the variable can lead it to this ring.
  const ring_testing::ScopedEnv variable("MIRELVANTA_VCAM_RING", ring.string());
  const auto result = run({"info"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Compares the whole output, where the table cases only check how it starts.
  EXPECT_EQ(result.out, kPublishedInfo);
}

// The publisher and the reader are separate processes that share nothing but the ring file. A
// count of 0 keeps the publisher going until it is killed, so the read takes place while frames
// are being written.
TEST_F(RingToolTest, ReadsWhatAnotherToolProcessIsPublishing) {
  auto publisher = ring_testing::ChildProcess::spawn(ring_testing::sibling_program("mirelvanta-ring"),
                                                     {"publish", "--ring", ring.string(), "--count", "0"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // a guard only
  // The order of the conditions matters: file_size throws for a missing file, and the counter can
  // be read only once the file is long enough. A count above zero means that there is a frame to
  // read. If the deadline passes first, the read below fails the test.
  while (std::chrono::steady_clock::now() < deadline &&
         (!std::filesystem::exists(ring) || std::filesystem::file_size(ring) < layout::kRequiredFileSize ||
          read_u64(ring, layout::kFramesPublishedOffset) == 0)) {
    // Also serves as the pause between two looks at the file. A publisher that has already exited
    // fails the test at once instead of after a minute.
    ASSERT_FALSE(publisher.wait_for(std::chrono::milliseconds(10))) << "the publisher ended early";
  }
  const auto result = run({"read", "--ring", ring.string(), output.string()});
  // Comes before the checks, so the endless publisher is ended whatever they find.
  publisher.kill();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("\"width\": 1280, \"height\": 720"));
  // Only the size is compared, because which pattern frame was the newest depends on timing.
  EXPECT_EQ(std::filesystem::file_size(output), layout::kFrameBytes);
}

}  // namespace
}  // namespace mirelvanta
