#pragma once

// Small helpers for the ring's tests: private temporary directories, environment overrides, raw access
// to the ring file (what another process would see) and frames with recognisable content.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_writer.hpp"

namespace mirelvanta::ring_testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable for the scope's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};
void set_env(const std::string& name, const std::optional<std::string>& value);

// Whole-file and word-level access through ordinary file I/O.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::uint64_t read_u64(const std::filesystem::path& path, std::uint64_t offset);
std::uint32_t read_u32(const std::filesystem::path& path, std::uint64_t offset);
void write_u64(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t value);
void write_u32(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t value);
std::string read_magic(const std::filesystem::path& path);

constexpr std::uint64_t slot_start(std::uint64_t slot) {
  return ring_layout::kHeaderSize + slot * ring_layout::kSlotStride;
}

// A whole ring file image built in memory, for crafting files the writer would never write.
struct RingImage {
  std::vector<std::uint8_t> bytes;

  // A valid header as `start` leaves it, with `published` complete frames filled with `frame_byte`
  // + frame number, and timestamps 1000 + frame number.
  static RingImage valid(std::uint64_t published = 1, std::uint8_t frame_byte = 0x40);
  void set_u32(std::uint64_t offset, std::uint32_t value);
  void set_u64(std::uint64_t offset, std::uint64_t value);
};

// An NV12 frame of the camera format filled with `byte`, or with a pattern that differs per frame.
std::shared_ptr<const std::vector<std::uint8_t>> uniform_frame(std::uint8_t byte,
                                                               std::size_t size = ring_layout::kFrameBytes);
RingFrame camera_frame(std::uint8_t byte, std::uint64_t timestamp_ns);

// Frames whose every 64-bit word carries the same tag, so that a copy mixing two frames shows.
// The tag packs a writer generation and the frame number: generation << 32 | number.
constexpr std::uint64_t stress_tag(std::uint32_t generation, std::uint32_t number) {
  return std::uint64_t{generation} << 32 | number;
}
constexpr std::uint32_t tag_generation(std::uint64_t tag) { return static_cast<std::uint32_t>(tag >> 32); }
void fill_stress_frame(std::span<std::uint8_t> frame, std::uint64_t tag);
// The tag if every word carries the same one; nothing for a torn frame.
std::optional<std::uint64_t> stress_frame_tag(std::span<const std::uint8_t> frame);

// Where a helper program built next to the running test lives (".exe" added on Windows).
std::filesystem::path sibling_program(const std::string& name);

}  // namespace mirelvanta::ring_testing
