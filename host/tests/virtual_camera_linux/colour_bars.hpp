#pragma once

// What the colour tests of the Linux outputs share: bars of saturated colours and skin tones published
// into a ring 30 times a second, the largest channel error of a consumer's RGB picture of them, and a
// shell to run the consumer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_ring/ring_writer.hpp"
#include "frame_ring/video_format.hpp"
#include "support/shell_command.hpp"
#include "virtual_camera/convert.hpp"

namespace mirelvanta::colour_bars {

// Paths here come from mkdtemp and the build; nothing outside the test reaches the command line.
using test::CommandResult;
using test::shell;

// Four bars whose colours BT.709 and BT.601 show far apart, a grey one and three skin tones.
inline constexpr std::array<std::array<int, 3>, 8> kBars{{{200, 40, 40},
                                                          {40, 180, 60},
                                                          {40, 60, 200},
                                                          {230, 200, 40},
                                                          {128, 128, 128},
                                                          {233, 188, 160},
                                                          {198, 134, 98},
                                                          {110, 68, 48}}};
inline constexpr std::uint32_t kW = 1280, kH = 720;

inline std::vector<std::uint8_t> bars_rgba() {
  std::vector<std::uint8_t> rgba(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const auto& c = kBars[x * kBars.size() / kW];
      auto* p = &rgba[(std::size_t{y} * kW + x) * 4];
      p[0] = static_cast<std::uint8_t>(c[0]);
      p[1] = static_cast<std::uint8_t>(c[1]);
      p[2] = static_cast<std::uint8_t>(c[2]);
      p[3] = 255;
    }
  }
  return rgba;
}

// Publishes the bars into a ring from a thread of its own, 30 times a second, until destroyed.
class BarsPublisher {
 public:
  explicit BarsPublisher(std::filesystem::path ring) : writer_(std::move(ring)) {
    auto nv12 = std::make_shared<std::vector<std::uint8_t>>(kCameraFormat.frame_bytes());
    EXPECT_TRUE(rgba_to_nv12(bars_rgba(), kW, kH, *nv12));
    frame_ = nv12;
    EXPECT_TRUE(writer_.start(kCameraFormat));
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        EXPECT_TRUE(writer_.publish(RingFrame{frame_, 0, kCameraFormat}));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~BarsPublisher() {
    stop_ = true;
    thread_.join();
    writer_.stop();
  }
  BarsPublisher(const BarsPublisher&) = delete;
  BarsPublisher& operator=(const BarsPublisher&) = delete;

 private:
  RingWriter writer_;
  std::shared_ptr<const std::vector<std::uint8_t>> frame_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The largest difference of any channel at the centre of each bar.
inline int bars_error(const std::vector<std::uint8_t>& rgb) {
  int worst = 0;
  for (std::size_t i = 0; i < kBars.size(); ++i) {
    const std::size_t x = (2 * i + 1) * kW / (2 * kBars.size());
    for (std::uint32_t y : {kH / 4, kH / 2, 3 * kH / 4}) {
      const auto* p = &rgb[(std::size_t{y} * kW + x) * 3];
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - kBars[i][c]));
    }
  }
  return worst;
}

// The last whole 1280x720 RGB picture in `path` (a consumer may write several).
inline std::optional<std::vector<std::uint8_t>> last_rgb_picture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t picture = std::size_t{kW} * kH * 3;
  if (bytes.size() < picture || bytes.size() % picture != 0) {
    ADD_FAILURE() << path << " holds " << bytes.size() << " bytes, not whole RGB pictures";
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(picture), bytes.end());
}

}  // namespace mirelvanta::colour_bars
