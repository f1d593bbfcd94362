// What only a POSIX system can do to the ring: modes, links, ownership, FIFOs, resource limits,
// truncation and replacement of a mapped file.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_reader.hpp"
#include "frame_ring/ring_writer.hpp"
#include "ring_test_hooks.hpp"
#include "support/case_name.hpp"
#include "support/ring_files.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer through the __SANITIZE_ macros and Clang through __has_feature, so
// both forms are asked. The macro decides whether the address-space limit test runs or is skipped.
#define MIRELVANTA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIRELVANTA_SANITIZED 1
#endif
#endif

namespace mirelvanta {
namespace {

namespace layout = ring_layout;
using ring_testing::camera_frame;
using Kind = VirtualCameraError::Kind;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// setuid, setgid and sticky along with the permission bits, so a comparison with 0700 also fails
// if one of those is set. If lstat fails, the expectation is recorded and the zeroed struct yields
// mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class RingPosixTest : public ::testing::Test {
 protected:
  // Must stay declared before path, which is built from it: members are initialised in declaration
  // order.
  ring_testing::TempDir dir;
  // The fixture does not create the Mirelvanta directory. Tests that plant something at or above
  // the ring path create it first; the others leave it to the writer's start.
  std::filesystem::path path = dir / "Mirelvanta" / "vcam-ring.bin";
  std::vector<std::uint8_t> destination = std::vector<std::uint8_t>(layout::kFrameBytes);
};

TEST_F(RingPosixTest, NewDirectoriesArePrivateAndTheFileIsForItsOwnerOnly) {
  const auto deep = dir / "a" / "b" / "Mirelvanta" / "vcam-ring.bin";
  const mode_t previous = ::umask(0);  // the modes must not depend on a lenient umask
  RingWriter writer(deep);
  // Construction and start are the only steps under the cleared umask. It belongs to the whole
  // process, so it is put back before the first assertion, which could return from the test early.
  const auto started = writer.start(kCameraFormat);
  ::umask(previous);
  ASSERT_TRUE(started) << started.error().message;

  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(deep.parent_path()), 0700u);
  EXPECT_EQ(mode_of(deep), 0600u);
}

TEST_F(RingPosixTest, ASymbolicLinkAtTheRingPathIsNotFollowed) {
  std::filesystem::create_directories(path.parent_path());
  const auto target = dir / "elsewhere.bin";
  // Ten bytes is far below the ring's size. A start that went through the link would have to
  // extend this file, so an unchanged length shows that the target was not used.
  ring_testing::write_file(target, std::vector<std::uint8_t>(10, 1));
  std::filesystem::create_symlink(target, path);

  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  // Number and text are those of Linux for ELOOP, so the expected string is tied to that system.
  EXPECT_EQ(result.error(), VirtualCameraError::backend("open ring file: Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(std::filesystem::file_size(target), 10u) << "the link's target is untouched";

  RingReader reader(path);
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720));
}

TEST_F(RingPosixTest, ADanglingSymbolicLinkDoesNotCreateItsTarget) {
  std::filesystem::create_directories(path.parent_path());
  // This name is never created. Opening a dangling link with a plain O_CREAT would create the file
  // it points to, which is what the last expectation rules out.
  const auto target = dir / "planted.bin";
  std::filesystem::create_symlink(target, path);

  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Backend);
  // Only the prefix is compared, so the test fixes the step that failed but not which system error
  // it gave.
  EXPECT_THAT(result.error().message, ::testing::StartsWith("open ring file: "));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The user's own link (MIRELVANTA_VCAM_RING=/home/me/ring/vcam-ring.bin with ~/ring linked elsewhere).
TEST_F(RingPosixTest, TheUsersOwnSymbolicLinkToTheRingDirectoryIsFollowed) {
  std::filesystem::create_directories(dir / "other");
  // Here the link stands for the directory and not for the ring file itself. Unlike a link in the
  // last path component, this one is accepted when the user owns it.
  std::filesystem::create_directory_symlink(dir / "other", path.parent_path());
  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_TRUE(result) << result.error().message;
  // Looks through the real directory, not the link, to prove that the full-size ring was created
  // behind it.
  EXPECT_EQ(std::filesystem::file_size(dir / "other" / "vcam-ring.bin"), layout::kRequiredFileSize);
  ASSERT_TRUE(writer.publish(camera_frame(0x05, 5)));
  RingReader reader(path);
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{5, 1280, 720}));
}

TEST_F(RingPosixTest, ASymbolicLinkToSomethingOtherThanADirectoryIsRefused) {
  ring_testing::write_file(dir / "file", std::vector<std::uint8_t>(3, 1));
  // The link takes the place of the ring directory but leads to a regular file, so start fails at
  // the directory step, before a ring file is opened.
  std::filesystem::create_symlink(dir / "file", path.parent_path());
  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::backend("create ring directory: Not a directory (os error 20)"));
  EXPECT_EQ(std::filesystem::file_size(dir / "file"), 3u);
}

TEST_F(RingPosixTest, AFifoAtTheRingPathNeitherBlocksNorIsUsed) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  // No process holds the other end of the FIFO. A plain blocking open for reading would wait for a
  // writer, so a regression here shows up as a test that hangs and not as a failed expectation.
  RingReader reader(path);
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720));

  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::backend("open ring file: " + path.string() + " is not a regular file"));
}

// Ownership: only root can hand a file to another user, so these run where the tests run as root (CI).
class RingPosixOwnershipTest : public RingPosixTest {
 protected:
  // chown takes the number as it is, so no account with this id has to exist. It only has to
  // differ from root, under which these tests run.
  static constexpr uid_t kOtherUser = 54321;
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the chown calls below are never
    // tried without the privilege they need.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create files owned by another user";
  }
};

TEST_F(RingPosixOwnershipTest, ARingDirectoryOwnedByAnotherUserIsRefused) {
  std::filesystem::create_directories(path.parent_path());
  // Root may write into this directory whatever its owner, so the kernel would not stop start
  // here. The refusal has to come from an explicit ownership check.
  ASSERT_EQ(::chown(path.parent_path().c_str(), kOtherUser, kOtherUser), 0);
  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::backend("create ring directory: " + path.parent_path().string() +
                                                        " is owned by another user"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RingPosixOwnershipTest, ARingFileOwnedByAnotherUserIsRefusedAndKept) {
  std::filesystem::create_directories(path.parent_path());
  // Shorter than a ring, so a start that accepted the file would have to extend it; the size check
  // at the end would then fail.
  ring_testing::write_file(path, std::vector<std::uint8_t>(100, 7));
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::backend("open ring file: " + path.string() + " is owned by another user"));
  EXPECT_EQ(std::filesystem::file_size(path), 100u) << "the foreign file is not extended";
}

TEST_F(RingPosixOwnershipTest, ASymbolicLinkPlantedByAnotherUserIsNotFollowed) {
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_directory_symlink(dir / "other", path.parent_path());
  // lchown changes the link itself, where chown would follow it to the directory. The target still
  // belongs to the user running the test, so the link's owner is the only ground for refusal.
  ASSERT_EQ(::lchown(path.parent_path().c_str(), kOtherUser, kOtherUser), 0);
  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::backend("create ring directory: " + path.parent_path().string() +
                                                        " is a symbolic link owned by another user"));
  EXPECT_FALSE(std::filesystem::exists(dir / "other" / "vcam-ring.bin"));
}

TEST_F(RingPosixOwnershipTest, TheUsersLinkToADirectoryOfAnotherUserIsRefused) {
  std::filesystem::create_directories(dir / "other");
  // The reverse of the previous case: the link belongs to the user and the directory behind it
  // does not. The error names the link's path but gives the directory's ownership as the reason.
  ASSERT_EQ(::chown((dir / "other").c_str(), kOtherUser, kOtherUser), 0);
  std::filesystem::create_directory_symlink(dir / "other", path.parent_path());
  RingWriter writer(path);
  const auto result = writer.start(kCameraFormat);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), VirtualCameraError::backend("create ring directory: " + path.parent_path().string() +
                                                        " is owned by another user"));
}

TEST_F(RingPosixOwnershipTest, DirectoriesOwnedByRootAreAccepted) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::chown(path.parent_path().c_str(), 0, 0), 0);
  RingWriter writer(path);
  EXPECT_TRUE(writer.start(kCameraFormat));
}

// Resource limits make the two remaining system calls fail for real; each runs in a child process so that
// the limits die with it. The child prints the error in brackets and exits 0 if the writer stayed stopped;
// it removes its own copy of the test directory, since exit skips the fixture's destructor.
[[noreturn]] void start_and_report(const std::filesystem::path& path) {
  // Declared outside the block so that it outlives the writer. The block ends the writer's life
  // before the directory is removed and before exit, which runs no destructors of local objects.
  bool refused = false;
  {
    RingWriter writer(path);
    const auto result = writer.start(kCameraFormat);
    // The death tests match against stderr. The brackets make their substring search cover the
    // whole message, so extra text before or after it would not match.
    std::fprintf(stderr, "[%s]", result ? "started" : result.error().message.c_str());
    refused = !result && result.error().kind == Kind::Backend && !writer.started();
  }
  std::error_code ignored;
  // Two levels above the ring file is the temporary directory itself, as path is
  // dir/Mirelvanta/vcam-ring.bin. The error_code overload keeps a failed removal from throwing and
  // changing the exit code.
  std::filesystem::remove_all(path.parent_path().parent_path(), ignored);
  std::exit(refused ? 0 : 1);
}

// By default SIGXFSZ ends a process that exceeds its file size limit. With the signal ignored, the
// system call fails with EFBIG instead, and start can report it.
[[noreturn]] void start_with_file_size_limit(const std::filesystem::path& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  // 1 << 20 is 1 MiB, well below the ring's 4 MB, so the file can be created but not grown to its
  // full length.
  const rlimit limit{1 << 20, 1 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  start_and_report(path);
}

// Marked maybe_unused because sanitizer builds compile out its only call.
[[noreturn, maybe_unused]] void start_with_address_space_limit(const std::filesystem::path& path) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  // The first number in statm is the process's total virtual size in pages. With 4096-byte pages,
  // 1000 pages give 4,096,000 bytes, and the 2 MiB added below makes a limit of 6,193,152.
  // Measuring first leaves room for small allocations, while a mapping of the ring cannot fit.
  const rlim_t in_use = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{in_use + (2 << 20), RLIM_INFINITY};  // less room than the ring's 4 MB
  ::setrlimit(RLIMIT_AS, &limit);
  start_and_report(path);
}

// GoogleTest runs suites whose names end in DeathTest before the others, when fewer threads are
// likely to exist.
class RingPosixLimitDeathTest : public RingPosixTest {};

TEST_F(RingPosixLimitDeathTest, ExtendFailsWithTheSystemErrorWhenTheFileSizeLimitIsLow) {
  // The threadsafe style starts the test binary afresh and runs this test again up to the
  // EXPECT_EXIT statement. The child therefore has a fixture and a temporary directory of its own,
  // which start_and_report removes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_with_file_size_limit(path), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("[extend ring file: File too large (os error 27)]"));
}

TEST_F(RingPosixLimitDeathTest, MapFailsWithTheSystemErrorWhenAddressSpaceRunsOut) {
#ifdef MIRELVANTA_SANITIZED
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child as well, before the limit is set, so start finds its directory in place.
  std::filesystem::create_directories(path.parent_path());
  EXPECT_EXIT(start_with_address_space_limit(path), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("[map ring file: Cannot allocate memory (os error 12)]"));
#endif
}

TEST_F(RingPosixTest, AMappedReaderSurvivesTruncationAndRecovers) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
  RingReader reader(path);
  ASSERT_TRUE(reader.read_latest(destination, 1280, 720));
  writer = RingWriter(path);  // dropped without stop, as by a crash: the file still announces a frame

  // The first round meets a reader that is still mapped. It ends with a release, so the second
  // round finds the reader without its old mapping and has it open an empty file.
  for (std::uintmax_t length : {std::uintmax_t{100}, std::uintmax_t{0}}) {
    std::filesystem::resize_file(path, length);
    EXPECT_FALSE(reader.read_latest(destination, 1280, 720)) << "truncated to " << length;
    reader.release();
    EXPECT_FALSE(reader.read_latest(destination, 1280, 720)) << "reopened at " << length;
    reader.release();
  }

  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x02, 20)));
  // The same reader object is used throughout: it needs no rebuilding to find the ring that the
  // restarted writer laid out.
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{20, 1280, 720}));
}

// Another process truncates the file while a reader is between its first loads and its re-checks, and
// the next writer starts on the zeroed file and publishes as many frames as the last one: header_seq,
// frames_published and slot_seq then read as they did before the copy, which saw the zeroed slot. The
// copy must still be refused, and the next read must find the new frame.
struct TruncationDuringCopy {
  const char* name;
  std::uint8_t frames;  // published by each writer; the read finds the last of them
};
using ring_testing::PrintTo;

class RingPosixTruncationDuringCopyTest : public RingPosixTest,
                                          public ::testing::WithParamInterface<TruncationDuringCopy> {};

TEST_P(RingPosixTruncationDuringCopyTest, TheCopyIsRefusedAlthoughTheSequenceWordsRepeat) {
  const std::uint8_t frames = GetParam().frames;
  RingWriter first(path);
  ASSERT_TRUE(first.start(kCameraFormat));
  for (std::uint8_t n = 0; n < frames; ++n) ASSERT_TRUE(first.publish(camera_frame(0x10 + n, 500 + n)));
  // A snapshot of the file as the reader will first see it, kept to show later that the sequence
  // words came back to the same values.
  const auto announced = ring_testing::read_file(path);

  // The hooks are captureless lambdas that receive only an opaque pointer, so what they need
  // travels in this struct. The writer is optional because it must not exist until the first hook
  // has truncated the file.
  struct Interleaving {
    std::filesystem::path path;
    std::uint8_t frames;
    std::optional<RingWriter> next;
  } interleaving{path, frames, std::nullopt};
  ring_test_hooks::before_frame_copy = {[](void* opaque) {
                                          auto& i = *static_cast<Interleaving*>(opaque);
                                          std::filesystem::resize_file(i.path, 0);
                                          i.next.emplace(i.path);
                                          // Start has to come before the copy: it gives the file
                                          // its full length again, so the reader's mapping shows
                                          // zeroed pages instead of faulting. A failed ASSERT_TRUE
                                          // here leaves only the lambda, which is why the test
                                          // body checks started() again.
                                          ASSERT_TRUE(i.next->start(kCameraFormat));
                                        },
                                        &interleaving};
  ring_test_hooks::after_frame_copy = {[](void* opaque) {
                                         auto& i = *static_cast<Interleaving*>(opaque);
                                         for (std::uint8_t n = 0; n < i.frames; ++n) {
                                           // Publishing only after the copy means the copied bytes
                                           // are zeros while the words checked next describe a
                                           // complete frame.
                                           ASSERT_TRUE(i.next->publish(camera_frame(0x20 + n, 600 + n)));
                                         }
                                       },
                                       &interleaving};
  RingReader reader(path);
  const auto info = reader.read_latest(destination, 1280, 720);
  // Both hooks are cleared before the next assertion can return, since they point at a local
  // variable. Left in place, they would also truncate the file again during the second read below.
  ring_test_hooks::before_frame_copy = {};
  ring_test_hooks::after_frame_copy = {};
  ASSERT_TRUE(interleaving.next && interleaving.next->started());

  // The words the reader checks are the ones it found before the copy.
  const auto now = ring_testing::read_file(path);
  // The slot of the newest frame: one frame gives index 0, four give 3 % kSlotCount.
  const std::uint64_t slot = ring_testing::slot_start((frames - 1u) % layout::kSlotCount);
  for (const std::uint64_t offset : {std::uint64_t{layout::kHeaderSeqOffset},
                                     std::uint64_t{layout::kFramesPublishedOffset}, slot + layout::kSlotSeqOffset}) {
    // This confirms the setup. If one of these words differed, the refusal below could be
    // explained by the sequence checks alone and the test would prove nothing more.
    EXPECT_EQ(std::memcmp(now.data() + offset, announced.data() + offset, 8), 0) << "word at " << offset;
  }
  // The streamed text dereferences info, which is sound because it is evaluated only when the
  // expectation fails, that is, when info holds a value.
  EXPECT_FALSE(info) << "a copy of the zeroed slot was accepted: timestamp " << info->timestamp_ns << ", first byte "
                     << int{destination.front()};

  // With four frames, last is 3, so the read must give timestamp 603 and bytes of 0x23; with one
  // frame, 600 and 0x20. Every byte is compared, so leftover zeros would show.
  const std::uint8_t last = frames - 1u;
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{600u + last, 1280, 720}));
  EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [&](auto b) { return b == 0x20 + last; }));
}

INSTANTIATE_TEST_SUITE_P(Frames, RingPosixTruncationDuringCopyTest,
                         ::testing::Values(TruncationDuringCopy{"one", 1}, TruncationDuringCopy{"four", 4}),
                         ring_testing::CaseName{});

// Another process of the same user truncates the ring under the host's mapping: publishing reports a
// backend error instead of the SIGBUS ending the host, stop still works, and a new start recovers.
TEST_F(RingPosixTest, AWriterSurvivesTruncationOfItsMappedFile) {
#if defined(__SANITIZE_THREAD__)
  // The fault then comes inside ThreadSanitizer's own atomic store, and the process ends with SIGBUS
  // before the guard sees it; plain and AddressSanitizer builds run this test.
  GTEST_SKIP() << "ThreadSanitizer does not pass a fault inside its atomic store to the guard";
#endif
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));

  // The writer keeps its mapping through both rounds. At 100 bytes the first page can still be
  // accessed and pages beyond it raise SIGBUS; at 0 bytes every page does.
  for (std::uintmax_t length : {std::uintmax_t{100}, std::uintmax_t{0}}) {
    std::filesystem::resize_file(path, length);
    const auto published = writer.publish(camera_frame(0x02, 11));
    ASSERT_FALSE(published) << "truncated to " << length;
    EXPECT_EQ(published.error(), VirtualCameraError::backend("ring file was truncated by another process"));
    // A failed publish does not stop the writer, so the second round goes through the same mapping
    // without a new start.
    EXPECT_TRUE(writer.started());
  }
  writer.stop();  // its store into the lost page is skipped, not fatal
  EXPECT_FALSE(writer.started());
  // Neither the failed publishes nor stop made the file grow again; that is left to the next
  // start.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x03, 12)));
  RingReader reader(path);
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{12, 1280, 720}));
  EXPECT_EQ(destination.front(), 0x03);
}

TEST_F(RingPosixTest, AMappedReaderNoticesTheFileWasReplaced) {
  RingWriter writer(path);
  ASSERT_TRUE(writer.start(kCameraFormat));
  ASSERT_TRUE(writer.publish(camera_frame(0x01, 10)));
  RingReader reader(path);
  ASSERT_TRUE(reader.read_latest(destination, 1280, 720));

  const auto replacement = dir / "replacement.bin";
  // A complete ring in its own right, whose newest frame has timestamp 1000 and starts with 0x70,
  // so it cannot be confused with the writer's frames 10 and 11.
  ring_testing::write_file(replacement, ring_testing::RingImage::valid(1, 0x70).bytes);
  std::filesystem::rename(replacement, path);
  // The old mapping now holds a newer, properly published frame. Its sequence words give no reason
  // to refuse it, so the reader has to notice that the path leads to another file.
  ASSERT_TRUE(writer.publish(camera_frame(0x02, 11)));  // into the old, now nameless file

  EXPECT_FALSE(reader.read_latest(destination, 1280, 720)) << "the mapping no longer is the ring";
  reader.release();
  // Timestamp 1000 proves that the read came from the replacement; 11 would mean that the old
  // mapping was still in use.
  EXPECT_EQ(reader.read_latest(destination, 1280, 720), (FrameInfo{1000, 1280, 720}));
  EXPECT_EQ(destination.front(), 0x70);

  // The reader is now mapped to the replacement, whose contents stay intact after the removal. The
  // refusal rests on the path no longer leading to that file.
  std::filesystem::remove(path);
  EXPECT_FALSE(reader.read_latest(destination, 1280, 720)) << "removed";
}

}  // namespace
}  // namespace mirelvanta
