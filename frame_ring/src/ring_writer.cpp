/*
 * Publishes camera frames into a memory-mapped file that readers in other processes poll without
 * locks. start() prepares and maps the file and writes the header, publish() fills the slots in
 * rotation, and stop() zeroes the frame count and unmaps. Odd sequence numbers mark data being
 * changed and even ones finished data, so the order of the stores is the protocol. Frames are
 * accepted only between start() and stop(), and only in the format given to start().
 */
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
// Atomic because the sink may be set on one thread while another logs. Null, the initial value,
// drops messages.
std::atomic<RingLogSink> g_info_log{nullptr};
void log_info(std::string_view message) {
  if (auto sink = g_info_log.load(std::memory_order_acquire)) sink(message);
}
}  // namespace

void set_ring_info_log(RingLogSink sink) { g_info_log.store(sink, std::memory_order_release); }

namespace layout = ring_layout;
namespace words = shared_words;

namespace {

// Another process of the same user may shrink the file under the mapping; the next store into the
// lost pages raises SIGBUS, which would end the host. Every store into the mapping therefore runs
// under the same guard as the reader's copy, and a fault becomes this error.
constexpr std::string_view kRingTruncatedMessage = "ring file was truncated by another process";

// What initialise_header needs, packed behind the single pointer that guarded() hands over.
struct HeaderInit {
  std::byte* base = nullptr;
  std::size_t length = 0;
  VideoFormat format;
};

void initialise_header(void* opaque) {
  const auto& init = *static_cast<const HeaderInit*>(opaque);
  std::byte* base = init.base;
  // Moves on from whatever value the file holds, so a reader that noted the old one sees a
  // difference. From 4 the marker is 7 and the final value 6; from 5, left by a writer that died
  // midway, they are also 7 and 6.
  const std::uint64_t generation = words::load64(base, init.length, layout::kHeaderSeqOffset) + 2;
  words::store64_marker(base + layout::kHeaderSeqOffset, generation | 1);
  ring_test_hooks::after_header_marker();
  // The magic is cleared first and restored after the other fields, so a reader that checks only
  // the magic, as when first mapping, does not accept a half-written header.
  words::store64(base + layout::kMagicOffset, 0);
  // Wipes the sequence numbers of an earlier run, so its leftover frames are not taken for new
  // ones. The frame bytes can stay, as readers refuse a slot whose number is 0.
  for (std::uint64_t slot = 0; slot < layout::kSlotCount; ++slot) {
    std::byte* slot_start = base + layout::kHeaderSize + slot * layout::kSlotStride;
    words::store64(slot_start + layout::kSlotSeqOffset, 0);
    words::store64(slot_start + layout::kSlotTimestampOffset, 0);
  }
  words::store32(base + layout::kVersionOffset, layout::kVersion);
  words::store32(base + layout::kSlotCountOffset, layout::kSlotCount);
  words::store32(base + layout::kWidthOffset, init.format.width);
  words::store32(base + layout::kHeightOffset, init.format.height);
  words::store32(base + layout::kFpsOffset, init.format.fps);
  words::store32(base + layout::kPixelFormatOffset, static_cast<std::uint32_t>(init.format.pixel_format));
  words::store64(base + layout::kFrameBytesOffset, layout::kFrameBytes);
  // With a count of 0 readers return nothing until the first publish.
  words::store64(base + layout::kFramesPublishedOffset, 0);
  words::store64(base + layout::kMagicOffset, layout::kMagic);
  // The release store makes the header writes above visible before the even number that declares
  // them complete.
  words::store64_release(base + layout::kHeaderSeqOffset, generation & ~std::uint64_t{1});
}

// `bytes` is borrowed from the frame buffer that publish() keeps alive until write_slot has
// returned.
struct SlotWrite {
  std::byte* base;
  std::size_t length;
  const std::byte* bytes;
  std::uint64_t frame_bytes;
  std::uint64_t timestamp_ns;
};

// Writes frame n into slot n % kSlotCount and raises the count last, so the count never names an
// unfinished slot. For n = 5 the slot goes through 11 and 12 and the count becomes 6, from which a
// reader derives index 5 again.
void write_slot(void* opaque) {
  const auto& write = *static_cast<const SlotWrite*>(opaque);
  std::byte* base = write.base;
  // Only this writer changes frames_published, so a relaxed view of it is its own last store.
  const std::uint64_t n = words::load64(base, write.length, layout::kFramesPublishedOffset);
  std::byte* slot_start =
      base + layout::kHeaderSize + (n % layout::kSlotCount) * layout::slot_stride(write.frame_bytes);
  // Must be visible before the first frame byte changes; otherwise a reader could copy mixed bytes
  // and still find the old even number.
  words::store64_marker(slot_start + layout::kSlotSeqOffset, 2 * n + 1);
  words::copy_in(slot_start + layout::kSlotDataOffset, write.bytes, static_cast<std::size_t>(write.frame_bytes));
  words::store64(slot_start + layout::kSlotTimestampOffset, write.timestamp_ns);
  // Release order keeps the frame bytes and timestamp ahead of the even number. As n grows, a
  // reused slot gets a number it has not had in this run.
  words::store64_release(slot_start + layout::kSlotSeqOffset, 2 * n + 2);
  words::store64_release(base + layout::kFramesPublishedOffset, n + 1);
}

// Leaves slots and header in place; a zero count alone makes readers return nothing.
void clear_frames_published(void* opaque) {
  words::store64_release(static_cast<std::byte*>(opaque) + layout::kFramesPublishedOffset, 0);
}

}  // namespace

// Exists exactly while the writer is started. The view is destroyed before the file handle, being
// declared after it.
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
  // A single format is accepted, which is why the header code can use the fixed kFrameBytes and
  // kSlotStride.
  if (format != kCameraFormat) {
    return std::unexpected(VirtualCameraError::invalid_frame(
        "Windows camera requires NV12 " + std::to_string(kCameraFormat.width) + "x" +
        std::to_string(kCameraFormat.height) + " at " + std::to_string(kCameraFormat.fps) + "fps"));
  }
  // A bare file name has no parent, so there is no folder to make.
  if (path_.has_parent_path()) {
    if (auto made = platform_file::create_private_directories(path_.parent_path()); !made) {
      return std::unexpected(VirtualCameraError::backend("create ring directory", made.error()));
    }
  }
  auto file = platform_file::open_for_writing(path_);
  if (!file) return std::unexpected(VirtualCameraError::backend("open ring file", file.error()));
  auto length = platform_file::file_length(*file);
  if (!length) return std::unexpected(VirtualCameraError::backend("inspect ring file", length.error()));
  // The file is only ever extended here. Cutting a longer one could pull pages from under a reader
  // that has it mapped, so its full length is kept and mapped.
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

  HeaderInit init{mapping->data(), mapping->length(), format};
  // The header is written before started_ is set, so a fault here leaves no half-started writer
  // behind.
  if (!platform_file::guarded(initialise_header, &init)) {
    return std::unexpected(VirtualCameraError::backend(std::string{kRingTruncatedMessage}));
  }

  log_info("Virtual camera ring ready at " + platform_file::display_text(path_) + " (" + std::to_string(format.width) + "x" +
           std::to_string(format.height) + " @ " + std::to_string(format.fps) + "fps)");

  // Moving the handle and the view in hands over ownership; the earlier returns release both
  // through the local variables.
  started_ = std::make_unique<Started>(Started{std::move(*file), std::move(*mapping), format});
  return {};
}

std::expected<void, VirtualCameraError> RingWriter::publish(RingFrame frame) {
  // Whatever happens, the caller's buffer reference is gone when this returns.
  const auto bytes = std::move(frame.bytes);
  if (!started_) return std::unexpected(VirtualCameraError::invalid_state("backend is not started"));
  // Uses the format stored by start(), so a change of size needs a new start().
  if (frame.format != started_->format) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + debug_string(started_->format) +
                                                             ", got " + debug_string(frame.format)));
  }
  const std::uint64_t expected = frame.format.frame_bytes();
  // A missing buffer counts as 0 bytes and meets the same size check, ahead of the bytes->data()
  // call below.
  const std::uint64_t actual = bytes ? bytes->size() : 0;
  if (actual != expected) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(expected) +
                                                             " bytes, got " + std::to_string(actual)));
  }

  // `bytes` is a local variable that outlives the guarded call, so the source pointer stays valid
  // during the copy.
  SlotWrite write{started_->mapping.data(), started_->mapping.length(),
                  reinterpret_cast<const std::byte*>(bytes->data()), expected, frame.timestamp_ns};
  if (!platform_file::guarded(write_slot, &write)) {
    // The writer stays started, so that stop() still unmaps and closes; each later publish fails alike.
    return std::unexpected(VirtualCameraError::backend(std::string{kRingTruncatedMessage}));
  }
  return {};
}

// Calling this when not started, or twice, does nothing. The count is cleared before reset()
// because the store goes through the mapping, and the file itself stays on disk.
void RingWriter::stop() {
  if (!started_) return;
  // A truncated file has no frame count left to clear; stop never fails.
  platform_file::guarded(clear_frames_published, started_->mapping.data());
  started_.reset();
}

}  // namespace mirelvanta
