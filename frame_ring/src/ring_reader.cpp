#include "frame_ring/ring_reader.hpp"

#include "frame_ring/layout.hpp"
#include "platform_file.hpp"
#include "ring_test_hooks.hpp"
#include "shared_words.hpp"

namespace mirelvanta {

namespace layout = ring_layout;
namespace words = shared_words;

// Keeps the handle, view and identity in one object, so they appear and vanish together. Members
// are destroyed in reverse order, so the view goes before the handle.
struct RingReader::Mapped {
  platform_file::FileHandle file;
  platform_file::Mapping mapping;
  platform_file::FileIdentity identity;
};

RingReader::RingReader(std::filesystem::path path) : path_(std::move(path)) {}
RingReader::~RingReader() = default;
RingReader::RingReader(RingReader&&) noexcept = default;
RingReader& RingReader::operator=(RingReader&&) noexcept = default;

bool RingReader::mapped() const { return mapped_ != nullptr; }

// The next read_latest opens the path afresh. This is also how a reader moves on after still_names
// has reported a replaced file, since read_latest keeps the old mapping.
void RingReader::release() { mapped_.reset(); }

namespace {


// Overflow-checked a + b and a * b.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// guarded() passes just one untyped pointer, so inputs and result travel together here. `result`
// stays empty unless read_frame reaches its end.
struct ReadContext {
  const std::byte* base;
  std::size_t length;
  std::span<std::uint8_t> destination;
  std::uint32_t expected_width;
  std::uint32_t expected_height;
  std::optional<FrameInfo> result;
};

// The read itself; it only touches the mapping through `base` and `length`.
void read_frame(void* opaque) {
  auto& context = *static_cast<ReadContext*>(opaque);
  const std::byte* base = context.base;
  const std::size_t length = context.length;

  const std::uint64_t header_seq = words::load64(base, length, layout::kHeaderSeqOffset);
  if (header_seq & 1) return;
  if (words::load64(base, length, layout::kMagicOffset) != layout::kMagic) return;

  const std::uint32_t width = words::load32(base, length, layout::kWidthOffset);
  const std::uint32_t height = words::load32(base, length, layout::kHeightOffset);
  const std::uint64_t frame_bytes = words::load64(base, length, layout::kFrameBytesOffset);
  const std::uint32_t pixel_format = words::load32(base, length, layout::kPixelFormatOffset);
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return;
  if (pixel_format != 0) return;
  if (context.destination.size() != frame_bytes) return;
  std::uint64_t pixels = 0, triple = 0;
  if (!multiply(width, height, pixels) || !multiply(pixels, 3, triple)) return;
  if (frame_bytes != triple / 2) return;

  const std::uint64_t published = words::load64(base, length, layout::kFramesPublishedOffset);
  if (published == 0) return;

  std::uint64_t stride = 0, slot_offset = 0, slot_start = 0, data_start = 0, data_end = 0;
  if (!add(frame_bytes, 23, stride)) return;
  stride &= ~std::uint64_t{7};
  if (!multiply((published - 1) % layout::kSlotCount, stride, slot_offset)) return;
  if (!add(layout::kHeaderSize, slot_offset, slot_start)) return;
  if (!add(slot_start, layout::kSlotDataOffset, data_start) || !add(data_start, frame_bytes, data_end)) return;
  if (data_end > length) return;

  // header_seq and slot_seq can both come back to the values read here: a file truncated under the
  // mapping is zero again, and the next writer's start and publishes repeat 2, then 2n + 2. The slot's
  // timestamp tells that writer's frame from the announced one, so it must be unchanged after the copy;
  // it is read first (an acquire load), so it is no newer than the slot_seq read after it. A torn copy
  // would now also need the new frame to carry the announced frame's very nanosecond timestamp.
  const std::uint64_t announced_timestamp = words::load64(base, length, slot_start + layout::kSlotTimestampOffset);
  const std::uint64_t slot_seq = words::load64(base, length, slot_start + layout::kSlotSeqOffset);
  if (slot_seq == 0 || (slot_seq & 1)) return;
  ring_test_hooks::before_frame_copy();

  words::copy_out(reinterpret_cast<std::byte*>(context.destination.data()), base + data_start,
                  static_cast<std::size_t>(frame_bytes));
  const std::uint64_t timestamp = words::load64(base, length, slot_start + layout::kSlotTimestampOffset);
  ring_test_hooks::after_frame_copy();

  if (timestamp != announced_timestamp) return;
  if (words::load64(base, length, slot_start + layout::kSlotSeqOffset) != slot_seq) return;
  if (words::load64(base, length, layout::kMagicOffset) != layout::kMagic) return;
  if (words::load64(base, length, layout::kHeaderSeqOffset) != header_seq) return;
  if (words::load64(base, length, layout::kFramesPublishedOffset) == 0) return;

  if (width != context.expected_width || height != context.expected_height) return;
  context.result = FrameInfo{timestamp, width, height};
}

}  // namespace

std::optional<FrameInfo> RingReader::read_latest(std::span<std::uint8_t> destination, std::uint32_t expected_width,
                                                 std::uint32_t expected_height) {
  if (!mapped_) {
    auto file = platform_file::open_for_reading(path_);
    if (!file) return std::nullopt;
    auto mapping = platform_file::map_read_only(*file);
    if (!mapping) return std::nullopt;
    const std::byte* base = mapping->data();
    const std::size_t size = mapping->length();
    // The header loads below need at least this many bytes.
    if (size < layout::kHeaderSize) return std::nullopt;
    bool accepted = false;
    auto check_header = [&] {
      accepted = words::load64(base, size, layout::kMagicOffset) == layout::kMagic &&
                 words::load32(base, size, layout::kVersionOffset) == layout::kVersion &&
                 words::load32(base, size, layout::kSlotCountOffset) == layout::kSlotCount;
    };
    using CheckHeader = decltype(check_header);
    // The file can shrink even during this check, so it runs guarded too. The captureless lambda
    // converts to a plain function pointer and receives the capturing one as its context.
    if (!platform_file::guarded([](void* check) { (*static_cast<CheckHeader*>(check))(); }, &check_header) ||
        !accepted) {
      return std::nullopt;
    }
    const auto identity = platform_file::identity(*file);
    if (!identity) return std::nullopt;
    // Set only after everything succeeded, so a failed attempt leaves mapped_ null and the next
    // call tries again.
    mapped_ = std::make_unique<Mapped>(Mapped{std::move(*file), std::move(*mapping), *identity});
  } else if (!platform_file::still_names(path_, mapped_->identity)) {
    // The file was replaced or removed under the mapping: what it holds is no longer being written.
    return std::nullopt;
  }

  ReadContext context{mapped_->mapping.data(), mapped_->mapping.length(), destination, expected_width,
                      expected_height, std::nullopt};
  // After a fault the context is ignored, whatever the copy had reached.
  if (!platform_file::guarded(read_frame, &context)) return std::nullopt;
  return context.result;
}

}  // namespace mirelvanta
