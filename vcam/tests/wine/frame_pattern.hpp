#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace mirelvanta::vcam::testing {

inline constexpr std::uint32_t kFrameBytes = 1280 * 720 * 3 / 2;

// The picture the publisher process writes: every byte depends on its position and on `seed`.
inline std::shared_ptr<const std::vector<std::uint8_t>> patterned_frame(std::uint32_t seed) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kFrameBytes);
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>((i * 13 + seed * 101) >> 2);
  return bytes;
}

}  // namespace mirelvanta::vcam::testing
