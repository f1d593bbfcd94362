#include "frame_ring/ring_writer.hpp"

#include <atomic>
#include <cstring>

#include "frame_ring/layout.hpp"
#include "frame_ring/ring_log.hpp"
#include "platform_file_write.hpp"
#include "ring_test_hooks.hpp"
#include "shared_words.hpp"

namespace mirelvanta {

namespace {
std::atomic<RingLogSink> g_info_log{nullptr};
void log_info(std::string_view message) {
  if (auto sink = g_info_log.load(std::memory_order_acquire)) sink(message);
}
}  // namespace

void set_ring_info_log(RingLogSink sink) { g_info_log.store(sink, std::memory_order_release); }

namespace layout = ring_layout;
namespace words = shared_words;

struct RingWriter::Started {
  platform_file::FileHandle file;
  platform_file::Mapping mapping;
  VideoFormat format;

  std::byte* at(std::size_t offset) const { return mapping.data() + offset; }
};

RingWriter::RingWriter(std::filesystem::path path) : path_(std::move(path)) {}
RingWriter::~RingWriter() = default;  // unmaps and closes without touching the file
RingWriter::RingWriter(RingWriter&&) noexcept = default;
RingWriter& RingWriter::operator=(RingWriter&&) noexcept = default;

bool RingWriter::started() const { return started_ != nullptr; }

std::expected<void, VirtualCameraError> RingWriter::start(const VideoFormat& format) {
  if (format != kCameraFormat) {
    return std::unexpected(VirtualCameraError::invalid_frame(
        "Windows camera requires NV12 " + std::to_string(kCameraFormat.width) + "x" +
        std::to_string(kCameraFormat.height) + " at " + std::to_string(kCameraFormat.fps) + "fps"));
  }
  if (path_.has_parent_path()) {
    if (auto made = platform_file::create_private_directories(path_.parent_path()); !made) {
      return std::unexpected(VirtualCameraError::backend("create ring directory", made.error()));
    }
  }
  auto file = platform_file::open_for_writing(path_);
  if (!file) return std::unexpected(VirtualCameraError::backend("open ring file", file.error()));
  auto length = platform_file::file_length(*file);
  if (!length) return std::unexpected(VirtualCameraError::backend("inspect ring file", length.error()));
  if (*length < layout::kRequiredFileSize) {
    if (auto extended = platform_file::set_file_length(*file, layout::kRequiredFileSize); !extended) {
      return std::unexpected(VirtualCameraError::backend("extend ring file", extended.error()));
    }
    *length = layout::kRequiredFileSize;
  }
  auto mapping = platform_file::map_read_write(*file, *length);
  if (!mapping) return std::unexpected(VirtualCameraError::backend("map ring file", mapping.error()));
  if (mapping->length() < layout::kRequiredFileSize) {
    return std::unexpected(VirtualCameraError::backend("ring file is smaller than the layout requires"));
  }

  std::byte* base = mapping->data();
  const std::uint64_t generation =
      words::load64(base, mapping->length(), layout::kHeaderSeqOffset) + 2;
  words::store64_marker(base + layout::kHeaderSeqOffset, generation | 1);
  ring_test_hooks::after_header_marker();
  words::store64(base + layout::kMagicOffset, 0);
  for (std::uint64_t slot = 0; slot < layout::kSlotCount; ++slot) {
    std::byte* slot_start = base + layout::kHeaderSize + slot * layout::kSlotStride;
    words::store64(slot_start + layout::kSlotSeqOffset, 0);
    words::store64(slot_start + layout::kSlotTimestampOffset, 0);
  }
  words::store32(base + layout::kVersionOffset, layout::kVersion);
  words::store32(base + layout::kSlotCountOffset, layout::kSlotCount);
  words::store32(base + layout::kWidthOffset, format.width);
  words::store32(base + layout::kHeightOffset, format.height);
  words::store32(base + layout::kFpsOffset, format.fps);
  words::store32(base + layout::kPixelFormatOffset, static_cast<std::uint32_t>(format.pixel_format));
  words::store64(base + layout::kFrameBytesOffset, layout::kFrameBytes);
  words::store64(base + layout::kFramesPublishedOffset, 0);
  words::store64(base + layout::kMagicOffset, layout::kMagic);
  words::store64_release(base + layout::kHeaderSeqOffset, generation & ~std::uint64_t{1});

  log_info("Virtual camera ring ready at " + path_.string() + " (" + std::to_string(format.width) + "x" +
           std::to_string(format.height) + " @ " + std::to_string(format.fps) + "fps)");

  started_ = std::make_unique<Started>(Started{std::move(*file), std::move(*mapping), format});
  return {};
}

std::expected<void, VirtualCameraError> RingWriter::publish(RingFrame frame) {
  // Whatever happens, the caller's buffer reference is gone when this returns.
  const auto bytes = std::move(frame.bytes);
  if (!started_) return std::unexpected(VirtualCameraError::invalid_state("backend is not started"));
  if (frame.format != started_->format) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + debug_string(started_->format) +
                                                             ", got " + debug_string(frame.format)));
  }
  const std::uint64_t expected = frame.format.frame_bytes();
  const std::uint64_t actual = bytes ? bytes->size() : 0;
  if (actual != expected) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(expected) +
                                                             " bytes, got " + std::to_string(actual)));
  }

  std::byte* base = started_->mapping.data();
  const std::size_t length = started_->mapping.length();
  // Only this writer changes frames_published, so a relaxed view of it is its own last store.
  const std::uint64_t n = words::load64(base, length, layout::kFramesPublishedOffset);
  std::byte* slot_start = base + layout::kHeaderSize + (n % layout::kSlotCount) * layout::slot_stride(expected);
  words::store64_marker(slot_start + layout::kSlotSeqOffset, 2 * n + 1);
  words::copy_in(slot_start + layout::kSlotDataOffset, reinterpret_cast<const std::byte*>(bytes->data()),
                 static_cast<std::size_t>(expected));
  words::store64(slot_start + layout::kSlotTimestampOffset, frame.timestamp_ns);
  words::store64_release(slot_start + layout::kSlotSeqOffset, 2 * n + 2);
  words::store64_release(base + layout::kFramesPublishedOffset, n + 1);
  return {};
}

void RingWriter::stop() {
  if (!started_) return;
  words::store64_release(started_->at(layout::kFramesPublishedOffset), 0);
  started_.reset();
}

}  // namespace mirelvanta
