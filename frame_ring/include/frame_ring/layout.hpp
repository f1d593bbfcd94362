/*
 * Fixes at compile time where everything in the ring file lies: a 64-byte header, then three slots
 * of equal stride, each a 16-byte slot header followed by one frame.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The ring file's fixed layout. Little-endian, naturally aligned words.
namespace mirelvanta::ring_layout {

inline constexpr std::uint64_t kMagic = 0x474E49524356564DULL;  // "MVVCRING" read as a little-endian word
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kSlotCount = 3;
inline constexpr std::uint64_t kHeaderSize = 64;
inline constexpr std::uint64_t kSlotHeaderSize = 16;
inline constexpr std::uint64_t kFrameBytes = 1280ULL * 720 * 3 / 2;

// Adds the 16-byte slot header and rounds up to a multiple of 8, as 23 is 16 + 7: 1382400 gives
// 1382423, cut to 1382416. Without the rounding, a frame size not divisible by 8 would misalign
// the words of later slots.
constexpr std::uint64_t slot_stride(std::uint64_t frame_bytes) { return (frame_bytes + 23) & ~std::uint64_t{7}; }
inline constexpr std::uint64_t kSlotStride = slot_stride(kFrameBytes);
// 64 + 3 * 1382416 = 4147312 bytes.
inline constexpr std::uint64_t kRequiredFileSize = kHeaderSize + kSlotCount * kSlotStride;

// Header field offsets.
inline constexpr std::size_t kMagicOffset = 0x00;
inline constexpr std::size_t kVersionOffset = 0x08;
inline constexpr std::size_t kSlotCountOffset = 0x0C;
inline constexpr std::size_t kWidthOffset = 0x10;
inline constexpr std::size_t kHeightOffset = 0x14;
inline constexpr std::size_t kFpsOffset = 0x18;
inline constexpr std::size_t kPixelFormatOffset = 0x1C;
inline constexpr std::size_t kFrameBytesOffset = 0x20;
inline constexpr std::size_t kFramesPublishedOffset = 0x28;
inline constexpr std::size_t kHeaderSeqOffset = 0x30;

// Offsets inside a slot.
inline constexpr std::size_t kSlotSeqOffset = 0;
inline constexpr std::size_t kSlotTimestampOffset = 8;
inline constexpr std::size_t kSlotDataOffset = 16;

static_assert(kSlotStride == 1382416);
static_assert(kRequiredFileSize == 4147312);

}  // namespace mirelvanta::ring_layout
