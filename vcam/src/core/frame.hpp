#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "frame_ring/ring_reader.hpp"

namespace mirelvanta::vcam {

inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;
inline constexpr std::uint32_t kFrameBytes = kWidth * kHeight * 3 / 2;  // one NV12 picture
inline constexpr std::uint32_t kLumaBytes = kFrameBytes * 2 / 3;
inline constexpr std::int64_t kSampleDuration = 333333;  // 1/30 s in 100 ns units, truncated
// Limited range (16-235), as the media type says and as the host converts its pictures.
inline constexpr std::uint8_t kBlackLuma = 16;
inline constexpr std::uint8_t kNeutralChroma = 0x80;

// Copies the newest complete ring frame into `frame`, or leaves a black picture there. A read that finds
// nothing releases the reader, so the next delivery opens the file afresh; a torn copy never survives.
inline bool copy_ring_frame_or_black(RingReader& reader, std::span<std::uint8_t> frame) {
  if (reader.read_latest(frame, kWidth, kHeight)) return true;
  reader.release();
  std::memset(frame.data(), kBlackLuma, kLumaBytes);
  std::memset(frame.data() + kLumaBytes, kNeutralChroma, frame.size() - kLumaBytes);
  return false;
}

}  // namespace mirelvanta::vcam
