#pragma once

#include <cstdint>
#include <span>

namespace mirelvanta::ring_tool {

// A moving test picture in RGBA (what the UI would post): eight colour bars that scroll left by 8
// pixels per frame over a grey ramp, so that a consumer shows at a glance whether frames arrive.
void draw_test_pattern(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                       std::uint64_t frame);

}  // namespace mirelvanta::ring_tool
