/*
 * Gives tests temporary directories, scoped environment changes, and byte-level reading, patching
 * and building of ring files. Numbers are stored little-endian by explicit shifts, both in the
 * file helpers and in RingImage, so images built in memory and words patched on disk agree. The
 * frame helpers produce contents that a test can recognise later, either one repeated byte or one
 * repeated 64-bit tag.
 */
#include "ring_files.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mirelvanta::ring_testing {

namespace layout = ring_layout;

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("mirelvanta-test-" + std::to_string(random()) + std::to_string(random()));
    // create_directory returns false when the name already exists, so a true result means this
    // object made the directory and may delete it. A collision draws new random numbers; other
    // errors throw at once.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory under " + base.string());
}

TempDir::~TempDir() {
  // Taking the error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // With _putenv_s, an empty value is the way to remove a variable.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied into a string before set_env runs, because changing the environment can invalidate the
  // pointer from getenv. If the variable was unset, previous_ stays empty and the destructor
  // removes it again.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // Opening at the end makes tellg return the file size, which sizes the buffer before the seek
  // back to the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// `width` may be at most 8, the size of the buffer. A read past the end of the file throws instead
// of returning a partial value.
std::uint64_t read_le(const std::filesystem::path& path, std::uint64_t offset, int width) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  unsigned char bytes[8]{};
  in.read(reinterpret_cast<char*>(bytes), width);
  if (!in) throw std::runtime_error("cannot read " + std::to_string(width) + " bytes at " + std::to_string(offset));
  std::uint64_t value = 0;
  // Starts from the last byte, the most significant one: the bytes 02 01 00 00 give 0x0102, or
  // 258.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void write_le(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t value, int width) {
  // Opening for both input and output keeps the existing contents and fails if the file is
  // missing; output alone would truncate it.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  char bytes[8];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.write(bytes, width);
  // Pushes the buffered bytes out now, so that a failed write shows in the check below.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + std::to_string(width) + " bytes at " + std::to_string(offset));
}

}  // namespace

std::uint64_t read_u64(const std::filesystem::path& path, std::uint64_t offset) { return read_le(path, offset, 8); }
std::uint32_t read_u32(const std::filesystem::path& path, std::uint64_t offset) {
  return static_cast<std::uint32_t>(read_le(path, offset, 4));
}
void write_u64(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t value) {
  write_le(path, offset, value, 8);
}
void write_u32(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t value) {
  write_le(path, offset, value, 4);
}

std::string read_magic(const std::filesystem::path& path) {
  const std::uint64_t word = read_u64(path, layout::kMagicOffset);
  std::string magic(8, '\0');
  // Copies the word in host byte order, so on a little-endian machine the characters appear as
  // they stand in the file.
  std::memcpy(magic.data(), &word, 8);
  return magic;
}

void RingImage::set_u32(std::uint64_t offset, std::uint32_t value) {
  // at() throws std::out_of_range when an offset lies outside the image, rather than writing past
  // the buffer.
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void RingImage::set_u64(std::uint64_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

RingImage RingImage::valid(std::uint64_t published, std::uint8_t frame_byte) {
  // The vector starts zeroed, so slots that receive no frame stay all zero.
  RingImage image{std::vector<std::uint8_t>(layout::kRequiredFileSize)};
  image.set_u64(layout::kMagicOffset, layout::kMagic);
  image.set_u32(layout::kVersionOffset, layout::kVersion);
  image.set_u32(layout::kSlotCountOffset, layout::kSlotCount);
  image.set_u32(layout::kWidthOffset, 1280);
  image.set_u32(layout::kHeightOffset, 720);
  image.set_u32(layout::kFpsOffset, 30);
  image.set_u32(layout::kPixelFormatOffset, 0);
  image.set_u64(layout::kFrameBytesOffset, layout::kFrameBytes);
  image.set_u64(layout::kFramesPublishedOffset, published);
  image.set_u64(layout::kHeaderSeqOffset, 2);
  for (std::uint64_t n = 0; n < published; ++n) {
    // Frames go round the slots in ascending order, so when `published` exceeds kSlotCount the
    // newer frame replaces the older one in the same slot.
    const std::uint64_t start = slot_start(n % layout::kSlotCount);
    // Frame 0 gets sequence 2, frame 1 gets 4, and so on: even, and different for each frame that
    // shares a slot.
    image.set_u64(start + layout::kSlotSeqOffset, 2 * n + 2);
    image.set_u64(start + layout::kSlotTimestampOffset, 1000 + n);
    // The fill byte wraps at 256: starting from 0x40, frame 1 holds 0x41 and frame 192 holds 0x00.
    std::memset(image.bytes.data() + start + layout::kSlotDataOffset, static_cast<std::uint8_t>(frame_byte + n),
                layout::kFrameBytes);
  }
  return image;
}

std::shared_ptr<const std::vector<std::uint8_t>> uniform_frame(std::uint8_t byte, std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, byte);
}

RingFrame camera_frame(std::uint8_t byte, std::uint64_t timestamp_ns) {
  return RingFrame{uniform_frame(byte), timestamp_ns, kCameraFormat};
}

void fill_stress_frame(std::span<std::uint8_t> frame, std::uint64_t tag) {
  // Writes whole words only. A 20-byte span gets tags at offsets 0 and 8, and its last 4 bytes
  // stay as they were.
  for (std::size_t offset = 0; offset + 8 <= frame.size(); offset += 8) std::memcpy(frame.data() + offset, &tag, 8);
}

std::optional<std::uint64_t> stress_frame_tag(std::span<const std::uint8_t> frame) {
  // Sizes that are not a multiple of 8 are refused, as the trailing bytes could not be compared
  // with the tag. An empty frame has no tag either.
  if (frame.size() < 8 || frame.size() % 8 != 0) return std::nullopt;
  std::uint64_t tag;
  std::memcpy(&tag, frame.data(), 8);
  bool same = true;
  for (std::size_t offset = 8; offset < frame.size(); offset += 8) {
    std::uint64_t word;
    // memcpy reads the word without requiring the span to be aligned for 64-bit access.
    std::memcpy(&word, frame.data() + offset, 8);
    same &= word == tag;
  }
  if (!same) return std::nullopt;
  return tag;
}

std::filesystem::path sibling_program(const std::string& name) {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return std::filesystem::path(std::wstring(buffer, length)).parent_path() / (name + ".exe");
#else
  // Resolves the running executable's own location, so the result does not depend on the working
  // directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
#endif
}

}  // namespace mirelvanta::ring_testing
