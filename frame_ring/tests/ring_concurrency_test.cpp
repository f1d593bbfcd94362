// One writer and many readers at full speed, in threads sharing one buffer (where ThreadSanitizer can see
// every access) and in real processes sharing the ring file. No accepted frame may be torn, and readers
// must find their way back after the writer is killed or the file is truncated or replaced. Each writer
// holds still, between its bursts, until every reader that is reading has accepted a frame, so no test's
// end depends on how the machine schedules them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "shared_words.hpp"
#include "support/child_process.hpp"
#include "support/reader_progress.hpp"
#include "support/ring_files.hpp"

namespace mirelvanta {
namespace {

namespace layout = ring_layout;
namespace words = shared_words;
using namespace std::chrono_literals;
using ring_testing::ChildProcess;
using ring_testing::stress_tag;
using ring_testing::tag_generation;

constexpr auto kGuard = 60s;  // only a guard against a hang; nothing waits this long when all is well

// The sequence-word protocol on one buffer in one process: a ThreadSanitizer build checks that the frame
// copies in both directions are free of data races, and every accepted copy must be whole. The writer
// publishes a frame, then waits until each reader has finished a copy begun on it: that copy overlapped
// no write, so the protocol must accept it, and the readers cannot be starved however the machine
// schedules them. Meanwhile the readers start further copies, which race the writer's next frame.
TEST(SharedWordsConcurrencyTest, SeqlockCopiesOnOneBufferAreRaceFreeAndNeverTorn) {
  constexpr std::size_t kBytes = 64 * 1024;
  constexpr std::uint64_t kFrames = 300;
  std::vector<std::uint64_t> shared(1 + kBytes / 8);  // word 0: the sequence word, then the frame
  auto* base = reinterpret_cast<std::byte*>(shared.data());
  std::byte* data = base + 8;
  std::atomic<bool> done{false};

  struct Reader {
    std::atomic<std::uint64_t> finished_on{0};    // the sequence word its last finished copy began on
    std::atomic<std::uint64_t> accepted_on{0};    // and its last accepted one
    std::uint64_t accepted = 0, rejected = 0, torn = 0;
  };
  std::vector<Reader> readers(2);
  auto read = [&](Reader& reader) {
    std::vector<std::uint8_t> copy(kBytes);
    while (!done.load(std::memory_order_acquire)) {
      const std::uint64_t before = words::load64(base, 8, 0);
      if (before == 0 || before % 2 != 0) {
        std::this_thread::yield();
        continue;
      }
      words::copy_out(reinterpret_cast<std::byte*>(copy.data()), data, kBytes);
      if (words::load64(base, 8, 0) == before) {
        const auto tag = ring_testing::stress_frame_tag(copy);
        if (!tag || *tag != before / 2 - 1) ++reader.torn;
        ++reader.accepted;
        reader.accepted_on.store(before, std::memory_order_release);
      } else {
        ++reader.rejected;
      }
      reader.finished_on.store(before, std::memory_order_release);
    }
  };
  std::vector<std::thread> threads;
  for (auto& reader : readers) threads.emplace_back(read, std::ref(reader));

  std::vector<std::uint8_t> frame(kBytes);
  std::uint64_t refused_whole_copies = 0;
  bool progressed = true;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (std::uint64_t n = 0; n < kFrames && progressed; ++n) {
    ring_testing::fill_stress_frame(frame, n);
    words::store64_marker(base, 2 * n + 1);
    words::copy_in(data, reinterpret_cast<const std::byte*>(frame.data()), kBytes);
    words::store64_release(base, 2 * n + 2);
    for (auto& reader : readers) {
      while (reader.finished_on.load(std::memory_order_acquire) < 2 * n + 2 &&
             (progressed = std::chrono::steady_clock::now() < deadline)) {
        std::this_thread::yield();
      }
      if (progressed && reader.accepted_on.load(std::memory_order_acquire) != 2 * n + 2) ++refused_whole_copies;
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(progressed) << "the readers stopped making progress (guard against a hang)";
  EXPECT_EQ(refused_whole_copies, 0u) << "a copy that no write overlapped was refused";
  std::uint64_t rejected = 0;
  for (const auto& reader : readers) {
    EXPECT_EQ(reader.torn, 0u);
    EXPECT_GE(reader.accepted, kFrames);
    rejected += reader.rejected;
  }
  // How often a copy raced a write depends on the machine; it is reported, not asserted.
  RecordProperty("copies_overlapping_a_write", std::to_string(rejected));
}

class CrossProcessTest : public ::testing::Test {
 protected:
  // Readers 0 and 1 of the progress file are reader processes, kThisReader is this process; a writer
  // that runs until killed waits for all of them.
  static constexpr std::size_t kThisReader = 2;
  static constexpr std::size_t kReaders = 3;

  ring_testing::TempDir dir;
  std::filesystem::path path = dir / "vcam-ring.bin";
  std::filesystem::path progress_file = dir / "progress.bin";
  ring_testing::ReaderProgress progress{progress_file};
  std::vector<std::uint8_t> destination = std::vector<std::uint8_t>(layout::kFrameBytes);

  void SetUp() override { progress.set_reading(kThisReader, false); }

  ChildProcess start_writer(std::uint32_t generation, std::optional<std::uint64_t> frames = std::nullopt) {
    std::vector<std::string> arguments{path.string(), std::to_string(generation)};
    if (frames) {
      arguments.push_back(std::to_string(*frames));
    } else {
      arguments.insert(arguments.end(), {"--progress", progress_file.string(), std::to_string(kReaders)});
    }
    return ChildProcess::spawn(ring_testing::sibling_program("ring_stress_writer"), arguments);
  }
  // Reader process `index` (0 or 1) of the progress file.
  ChildProcess start_reader(std::size_t index, std::vector<std::string> options) {
    options.insert(options.begin(), path.string());
    options.insert(options.end(), {"--progress", progress_file.string(), "--reader", std::to_string(index)});
    return ChildProcess::spawn(ring_testing::sibling_program("ring_stress_reader"), options);
  }
  std::vector<ChildProcess> start_readers(const std::vector<std::string>& options) {
    std::vector<ChildProcess> readers;
    for (std::size_t i = 0; i < 2; ++i) readers.push_back(start_reader(i, options));
    return readers;
  }

  // One read the way the media stream reads; a torn frame fails the test. Returns the accepted tag.
  std::optional<std::uint64_t> read_once(RingReader& reader) {
    const auto info = reader.read_latest(destination, 1280, 720);
    if (!info) {
      reader.release();
      return std::nullopt;
    }
    const auto tag = ring_testing::stress_frame_tag(destination);
    EXPECT_TRUE(tag && *tag == info->timestamp_ns) << "torn frame, timestamp " << info->timestamp_ns;
    if (tag) progress.accepted(kThisReader);
    return tag;
  }

  // Reads, as a reader the writers wait for, until a frame of `generation` (or later) is accepted; false
  // if the guard ran out.
  bool read_until_generation(RingReader& reader, std::uint32_t generation) {
    progress.set_reading(kThisReader, true);
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      const auto tag = read_once(reader);
      reached = tag && tag_generation(*tag) >= generation;
    }
    progress.set_reading(kThisReader, false);
    return reached;
  }

  static void expect_exit_code(ChildProcess& child, int expected, const char* what) {
    const auto code = child.wait_for(kGuard);
    if (!code) child.kill();
    EXPECT_EQ(code, std::optional<int>(expected)) << what;
  }
};

TEST_F(CrossProcessTest, AFramePublishedByOneProcessIsReadByAnother) {
  auto writer = start_writer(7, 4);
  expect_exit_code(writer, 0, "writer process");
  RingReader reader(path);
  EXPECT_EQ(read_once(reader), std::optional<std::uint64_t>(stress_tag(7, 3)));

  // And the other way round: this process writes, a reader process checks the newest frame.
  RingWriter local(path);
  ASSERT_TRUE(local.start(kCameraFormat));
  auto frame = std::make_shared<std::vector<std::uint8_t>>(layout::kFrameBytes);
  for (std::uint32_t n = 0; n < 2; ++n) {
    ring_testing::fill_stress_frame(*frame, stress_tag(8, n));
    ASSERT_TRUE(local.publish(RingFrame{frame, stress_tag(8, n), kCameraFormat}));
  }
  auto reader_process = start_reader(0, {"--expect-tag", std::to_string(stress_tag(8, 1))});
  expect_exit_code(reader_process, 0, "reader process");
}

TEST_F(CrossProcessTest, ReaderProcessesNeverAcceptATornFrame) {
  auto writer = start_writer(1);
  auto readers = start_readers({"--seconds", "2", "--timeout", "60"});

  // This process reads alongside until both reader processes are done.
  RingReader reader(path);
  std::uint64_t accepted = 0;
  progress.set_reading(kThisReader, true);
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline &&
         !(readers[0].wait_for(0ms) && readers[1].wait_for(0ms))) {
    if (read_once(reader)) ++accepted;
  }
  progress.set_reading(kThisReader, false);
  for (auto& child : readers) expect_exit_code(child, 0, "reader process: no torn frame, some accepted");
  EXPECT_GT(accepted, 0u);
  writer.kill();
}

TEST_F(CrossProcessTest, ReadersRecoverWhenTheWriterIsKilledAndStartedAgain) {
  auto first = start_writer(1);
  auto readers = start_readers({"--until-generation", "2"});
  RingReader reader(path);
  ASSERT_TRUE(read_until_generation(reader, 1));

  first.kill();  // mid-burst, most likely (it waits for the reader processes only): a slot may stay odd
  auto second = start_writer(2);
  EXPECT_TRUE(read_until_generation(reader, 2));
  for (auto& child : readers) expect_exit_code(child, 0, "reader process reached the restarted writer");
  second.kill();
}

#ifndef _WIN32  // Windows refuses to truncate or replace a file that is mapped

TEST_F(CrossProcessTest, ReadersRecoverWhenTheFileIsTruncated) {
  auto first = start_writer(1);
  auto readers = start_readers({"--until-generation", "2"});
  RingReader reader(path);
  ASSERT_TRUE(read_until_generation(reader, 1));
  first.kill();

  std::filesystem::resize_file(path, 0);
  EXPECT_FALSE(read_once(reader)) << "a mapping over a truncated file yields nothing";
  EXPECT_FALSE(read_once(reader)) << "nor does the empty file";

  auto second = start_writer(2);
  EXPECT_TRUE(read_until_generation(reader, 2));
  for (auto& child : readers) expect_exit_code(child, 0, "reader process came back after the truncation");
  second.kill();
}

TEST_F(CrossProcessTest, ReadersRecoverWhenTheFileIsReplaced) {
  auto first = start_writer(1);
  auto readers = start_readers({"--until-generation", "2"});
  RingReader reader(path);
  ASSERT_TRUE(read_until_generation(reader, 1));

  // Replaced while the first writer goes on publishing into the old, now nameless file.
  const auto replacement = dir / "replacement.bin";
  ring_testing::write_file(replacement, std::vector<std::uint8_t>(layout::kRequiredFileSize));
  std::filesystem::rename(replacement, path);
  EXPECT_FALSE(read_once(reader)) << "the mapping no longer is the ring";
  EXPECT_FALSE(read_once(reader)) << "the replacement holds no ring";

  auto second = start_writer(2);
  ASSERT_TRUE(read_until_generation(reader, 2));
  for (int i = 0; i < 50; ++i) {
    const auto tag = read_once(reader);
    if (tag) {
      EXPECT_EQ(tag_generation(*tag), 2u) << "a frame of the orphaned writer came through";
    }
  }
  for (auto& child : readers) expect_exit_code(child, 0, "reader process came back after the replacement");
  first.kill();
  second.kill();
}

#endif

}  // namespace
}  // namespace mirelvanta
