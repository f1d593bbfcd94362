// Feeds arbitrary ring files to RingReader::read_latest: any content, any length (the tail may be a sparse
// extension), and an expected size and destination length taken from the input. Besides "no crash, no
// sanitizer report", every answer is checked against an independent reading of the same bytes: a frame
// must come back exactly when the file holds a complete one of the expected size, and it must be that
// frame's bytes.
//
// Input: an 8-byte control block, then the file's content.
//   byte 0   fix-ups that make deep paths easy to reach: bit 0 magic, bit 1 version and slot count,
//            bit 2 frame_bytes consistent with the header's width and height, bit 3 header_seq even,
//            bit 4 the newest slot's slot_seq complete
//   byte 1   destination length: 0 the header's frame_bytes, 1 expected width x height x 3 / 2,
//            otherwise the raw value of bytes 2-3
//   bytes 2-3  expected width (little-endian), bytes 4-5 expected height
//   bytes 6-7  the file grows by this many 64-byte units of zeros beyond the content

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_reader.hpp"

namespace {

namespace layout = mirelvanta::ring_layout;

constexpr std::uint64_t kMaxDestination = 2u << 20;  // room for a 1280 x 720 frame

std::filesystem::path g_directory;
std::filesystem::path g_path;

void remove_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(g_directory, ignored);
}

// The file as the reader will see it: the content, then zeros up to `length`.
struct FileView {
  const std::uint8_t* content;
  std::uint64_t content_size;
  std::uint64_t length;

  std::uint8_t byte(std::uint64_t offset) const { return offset < content_size ? content[offset] : 0; }
  std::uint64_t word(std::uint64_t offset, int width) const {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | byte(offset + static_cast<std::uint64_t>(i));
    return value;
  }
};

void put(std::vector<std::uint8_t>& content, std::uint64_t offset, std::uint64_t value, int width) {
  for (int i = 0; i < width && offset + static_cast<std::uint64_t>(i) < content.size(); ++i) {
    content[offset + static_cast<std::uint64_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Where the newest frame lies if the header is complete and consistent; nothing otherwise.
struct Expected {
  std::uint64_t data_start;
  std::uint64_t frame_bytes;
  std::uint64_t timestamp_ns;
};

std::optional<Expected> complete_frame(const FileView& file, std::uint64_t destination_bytes, std::uint32_t width,
                                       std::uint32_t height) {
  if (file.length < 64) return std::nullopt;
  if (file.word(layout::kMagicOffset, 8) != layout::kMagic) return std::nullopt;
  if (file.word(layout::kVersionOffset, 4) != 1 || file.word(layout::kSlotCountOffset, 4) != 3) return std::nullopt;
  if (file.word(layout::kHeaderSeqOffset, 8) % 2 != 0) return std::nullopt;
  const std::uint64_t w = file.word(layout::kWidthOffset, 4), h = file.word(layout::kHeightOffset, 4);
  const std::uint64_t f = file.word(layout::kFrameBytesOffset, 8);
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) return std::nullopt;
  if (file.word(layout::kPixelFormatOffset, 4) != 0 || destination_bytes != f) return std::nullopt;
  const unsigned __int128 triple = static_cast<unsigned __int128>(w * h) * 3;
  if (triple >> 64 != 0 || f != static_cast<std::uint64_t>(triple) / 2) return std::nullopt;
  const std::uint64_t published = file.word(layout::kFramesPublishedOffset, 8);
  if (published == 0) return std::nullopt;
  const unsigned __int128 stride = (static_cast<unsigned __int128>(f) + 23) & ~static_cast<unsigned __int128>(7);
  const unsigned __int128 start = 64 + ((published - 1) % 3) * stride;
  if (start + 16 + f > file.length) return std::nullopt;
  const auto slot_start = static_cast<std::uint64_t>(start);
  const std::uint64_t slot_seq = file.word(slot_start, 8);
  if (slot_seq == 0 || slot_seq % 2 != 0) return std::nullopt;
  if (w != width || h != height) return std::nullopt;
  return Expected{slot_start + 16, f, file.word(slot_start + 8, 8)};
}

bool write_ring_file(const std::vector<std::uint8_t>& content, std::uint64_t length) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = content.empty() || ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ok && ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  ::close(fd);
  return ok;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ring reader disagrees with the file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string{base} + "/mirelvanta-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_directory = pattern;
  g_path = g_directory / "vcam-ring.bin";
  std::atexit(remove_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t control[8]{};
  std::memcpy(control, data, size < 8 ? size : 8);
  std::vector<std::uint8_t> content(data + (size < 8 ? size : 8), data + size);

  const std::uint8_t fixups = control[0];
  const auto expected_width = static_cast<std::uint32_t>(control[2] | control[3] << 8);
  const auto expected_height = static_cast<std::uint32_t>(control[4] | control[5] << 8);
  const std::uint64_t length = content.size() + std::uint64_t{static_cast<std::uint32_t>(control[6] | control[7] << 8)} * 64;

  if (fixups & 1) put(content, layout::kMagicOffset, layout::kMagic, 8);
  if (fixups & 2) {
    put(content, layout::kVersionOffset, 1, 4);
    put(content, layout::kSlotCountOffset, 3, 4);
  }
  FileView view{content.data(), content.size(), length};
  if (fixups & 4) {
    put(content, layout::kFrameBytesOffset, view.word(layout::kWidthOffset, 4) * view.word(layout::kHeightOffset, 4) * 3 / 2, 8);
  }
  if (fixups & 8) put(content, layout::kHeaderSeqOffset, view.word(layout::kHeaderSeqOffset, 8) & ~std::uint64_t{1}, 8);
  if (fixups & 16) {
    const std::uint64_t published = view.word(layout::kFramesPublishedOffset, 8);
    const std::uint64_t stride = layout::slot_stride(view.word(layout::kFrameBytesOffset, 8));
    const std::uint64_t slot_start = 64 + ((published == 0 ? 0 : published - 1) % 3) * stride;
    put(content, slot_start, 2 * published + 2, 8);  // writes only where the content reaches
  }

  std::uint64_t destination_bytes = 0;
  switch (control[1]) {
    case 0: destination_bytes = view.word(layout::kFrameBytesOffset, 8); break;
    case 1: destination_bytes = std::uint64_t{expected_width} * expected_height * 3 / 2; break;
    default: destination_bytes = expected_width; break;
  }
  if (destination_bytes > kMaxDestination) destination_bytes = expected_width;

  if (!write_ring_file(content, length)) return 0;
  std::vector<std::uint8_t> destination(static_cast<std::size_t>(destination_bytes), 0xA5);
  const auto expected = complete_frame(view, destination_bytes, expected_width, expected_height);

  const bool opens = length >= 64 && view.word(layout::kMagicOffset, 8) == layout::kMagic &&
                     view.word(layout::kVersionOffset, 4) == 1 && view.word(layout::kSlotCountOffset, 4) == 3;

  mirelvanta::RingReader reader(g_path);
  for (int round = 0; round < 2; ++round) {  // a fresh mapping, then the kept one
    const auto info = reader.read_latest(destination, expected_width, expected_height);
    if (info.has_value() != expected.has_value()) fail(info ? "accepted an incomplete frame" : "missed a complete frame");
    if (round == 0 && reader.mapped() != opens) fail(opens ? "refused a file that passes the open check" : "kept a mapping whose header fails the open check");
    if (!info) {
      reader.release();
      continue;
    }
    if (info->width != expected_width || info->height != expected_height) fail("wrong dimensions");
    if (info->timestamp_ns != expected->timestamp_ns) fail("wrong timestamp");
    for (std::uint64_t i = 0; i < expected->frame_bytes; ++i) {
      if (destination[i] != view.byte(expected->data_start + i)) fail("frame bytes differ");
    }
  }
  return 0;
}
