#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace mirelvanta {

struct FrameInfo {
  std::uint64_t timestamp_ns = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

// The consumer's side of the frame ring: maps the file read-only and copies out the newest complete
// frame. Never reports why nothing was read; callers release after an empty read and try again later.
// Not thread-safe: each reader is used by one thread at a time.
class RingReader {
 public:
  explicit RingReader(std::filesystem::path path);
  ~RingReader();
  RingReader(RingReader&&) noexcept;
  RingReader& operator=(RingReader&&) noexcept;
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // Copies the newest complete frame into `destination` (whose size must equal the frame's byte count).
  // On nothing, `destination` may hold a torn copy and must not be used.
  std::optional<FrameInfo> read_latest(std::span<std::uint8_t> destination, std::uint32_t expected_width,
                                       std::uint32_t expected_height);
  // Drops the mapping; the next read opens the file afresh.
  void release();

  bool mapped() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Mapped;
  std::filesystem::path path_;
  std::unique_ptr<Mapped> mapped_;
};

}  // namespace mirelvanta
