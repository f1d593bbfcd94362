/*
 * Shifts the colours of an NV12 picture in place, one 2x2 block at a time. Both public functions
 * check the size first and rest on the same block arithmetic: the reference walks the blocks
 * itself, while the fast function picks a row-pair kernel once and lets recode_rows feed it. A
 * block's old chroma decides both its new chroma and its luma correction, so it must be read
 * before being overwritten.
 */
#include "virtual_camera/linux/bt601_convert.hpp"

#include <algorithm>
#include <vector>

namespace mirelvanta {

using namespace bt601_kernels;

namespace {

// `>>` on a negative int is an arithmetic shift, so the rounding is the same on both signs' side as
// the vector kernels' (add half, shift).
std::int32_t weighted(std::int32_t blue_weight, std::int32_t cb, std::int32_t red_weight, std::int32_t cr) {
  // Adding half before the shift rounds to nearest: cb 112 with cr 0 and the luma weights gives
  // (182224 + 8192) >> 14 = 11, and cb -112 gives -11. Neutral chroma gives 0.
  return (blue_weight * cb + red_weight * cr + (1 << (kShift - 1))) >> kShift;
}
std::uint8_t limited_luma(std::int32_t y) { return static_cast<std::uint8_t>(std::clamp(y, 16, 235)); }
std::uint8_t limited_chroma(std::int32_t c) { return static_cast<std::uint8_t>(std::clamp(c + 128, 16, 240)); }

// The change is signed and not yet clamped, since that depends on each pixel's luma; cb and cr are
// ready to store.
struct Block {
  std::int32_t luma_change;
  std::uint8_t cb, cr;
};
Block recode_block(std::uint8_t cb709, std::uint8_t cr709) {
  const std::int32_t cb = cb709 - 128, cr = cr709 - 128;
  return {weighted(kLumaFromBlue, cb, kLumaFromRed, cr), limited_chroma(weighted(kBlueFromBlue, cb, kBlueFromRed, cr)),
          limited_chroma(weighted(kRedFromBlue, cb, kRedFromRed, cr))};
}

std::vector<KernelChoice> detect_kernels() {
  std::vector<KernelChoice> found;
#if defined(__x86_64__)
  __builtin_cpu_init();
  found.push_back({"avx2", recode_row_pair_avx2, __builtin_cpu_supports("avx2") != 0});
#endif
  // Supported everywhere, so a search of this list always finds a kernel.
  found.push_back({"plain", recode_row_pair, true});
  return found;
}

}  // namespace

namespace bt601_kernels {

std::span<const KernelChoice> kernels() {
  // Detected on the first call only; being static, the vector outlives the returned span.
  static const std::vector<KernelChoice> found = detect_kernels();
  return found;
}

// Also finishes the AVX2 kernel's tail of 0 to 15 blocks.
void recode_row_pair(std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks) {
  for (std::size_t bx = 0; bx < blocks; ++bx) {
    const Block block = recode_block(uv[2 * bx], uv[2 * bx + 1]);
    uv[2 * bx] = block.cb;
    uv[2 * bx + 1] = block.cr;
    for (std::uint8_t* row : {y_top, y_bottom}) {
      row[2 * bx] = limited_luma(row[2 * bx] + block.luma_change);
      row[2 * bx + 1] = limited_luma(row[2 * bx + 1] + block.luma_change);
    }
  }
}

void recode_rows(RowPairKernel kernel, std::uint8_t* nv12, std::uint32_t width, std::uint32_t height) {
  // Widened before multiplying, as a 32-bit product could wrap.
  const std::size_t luma_size = std::size_t{width} * height;
  for (std::uint32_t by = 0; by < height / 2; ++by) {
    const std::size_t row = std::size_t{by} * 2;
    // A chroma row is width bytes, like a luma row. In a 4x4 picture, by = 1 takes lumas at 8 and
    // 12 and chroma at 16 + 4 = 20.
    kernel(nv12 + row * width, nv12 + (row + 1) * width, nv12 + luma_size + std::size_t{by} * width, width / 2);
  }
}

}  // namespace bt601_kernels

std::expected<void, VirtualCameraError> nv12_bt709_to_bt601_reference(std::span<std::uint8_t> nv12,
                                                                      std::uint32_t width, std::uint32_t height) {
  if (auto ok = conversion::check_nv12(nv12.size(), width, height); !ok) return ok;
  const std::size_t luma_size = std::size_t{width} * height;
  for (std::size_t by = 0; by < height / 2; ++by) {
    for (std::size_t bx = 0; bx < width / 2; ++bx) {
      const std::size_t pair = luma_size + by * width + 2 * bx;
      const Block block = recode_block(nv12[pair], nv12[pair + 1]);
      for (std::size_t dy = 0; dy < 2; ++dy) {
        for (std::size_t dx = 0; dx < 2; ++dx) {
          std::uint8_t& luma = nv12[(2 * by + dy) * width + 2 * bx + dx];
          luma = limited_luma(luma + block.luma_change);
        }
      }
      nv12[pair] = block.cb;
      nv12[pair + 1] = block.cr;
    }
  }
  return {};
}

std::expected<void, VirtualCameraError> nv12_bt709_to_bt601(std::span<std::uint8_t> nv12, std::uint32_t width,
                                                            std::uint32_t height) {
  if (auto ok = conversion::check_nv12(nv12.size(), width, height); !ok) return ok;
  static const RowPairKernel kernel = conversion::first_supported(kernels(), &recode_row_pair);
  recode_rows(kernel, nv12.data(), width, height);
  return {};
}

}  // namespace mirelvanta
