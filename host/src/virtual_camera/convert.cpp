/*
 * Converts RGBA pictures to NV12 and decides which row-pair kernel does the work on this
 * processor. Both conversion entry points pass through the same size check first, because the
 * loops and kernels behind it do no bounds checks of their own. The fast path then steps one
 * kernel, chosen once per process, over the picture two rows at a time. The reference path walks
 * the blocks itself but shares the scalar arithmetic with the plain kernel, so a change to those
 * helpers moves both together.
 */
#include "virtual_camera/convert.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "virtual_camera/convert_kernels.hpp"

namespace mirelvanta {

using namespace convert_kernels;

namespace {

// Sizes must match exactly, not just suffice. A 4x2 picture has 8 pixels, so it needs 32 RGBA
// bytes and 12 NV12 bytes. Even dimensions give each 2x2 block its four pixels and keep pixels * 3
// / 2 free of a remainder.
std::expected<void, VirtualCameraError> check(std::size_t rgba_size, std::uint32_t width, std::uint32_t height,
                                              std::size_t out_size) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return std::unexpected(VirtualCameraError::invalid_frame("frame dimensions must be non-zero and even"));
  }
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (rgba_size != pixels * 4) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(pixels * 4) +
                                                             " RGBA bytes, got " + std::to_string(rgba_size)));
  }
  if (out_size != pixels * 3 / 2) {
    return std::unexpected(VirtualCameraError::invalid_frame("expected " + std::to_string(pixels * 3 / 2) +
                                                             " NV12 bytes, got " + std::to_string(out_size)));
  }
  return {};
}

// The weights add up to 65536, so a grey pixel keeps its value exactly and the result stays within
// 0..255. Pure red gives 13933 * 255 >> 16 = 54.
std::int32_t full_range_luma(std::int32_t r, std::int32_t g, std::int32_t b) {
  return (kRedWeight * r + kGreenWeight * g + kBlueWeight * b) >> 16;
}
// Maps 0..255 onto 16..235, with 127 added to round to nearest: 54 becomes 11953 / 255 + 16 = 62.
std::uint8_t limited_luma(std::int32_t luma) { return static_cast<std::uint8_t>((luma * 219 + 127) / 255 + 16); }
// `>>` on a negative int is an arithmetic shift in C++20, rounding toward minus infinity as required.
std::int32_t blue_part(std::int32_t b, std::int32_t luma) { return ((b - luma) * kBlueDifference) >> 16; }
// Pure red with luma 54 gives 201 * 36563 >> 16 = 112; four such pixels sum to 448, which chroma()
// turns into 240, its upper limit.
std::int32_t red_part(std::int32_t r, std::int32_t luma) { return ((r - luma) * kRedDifference) >> 16; }
// Quotient rounded toward zero (C++ division), offset and limited to 16..240.
std::uint8_t chroma(std::int32_t sum) { return static_cast<std::uint8_t>(std::clamp(sum / 4 + 128, 16, 240)); }

// Order is significant: pick_kernel() takes the first supported entry. Kernels this processor
// cannot run stay listed with a false flag, so callers must test it before calling one.
std::vector<KernelChoice> detect_kernels() {
  std::vector<KernelChoice> found;
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The builtin also checks that the system saves the AVX and AVX-512 registers.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
  const bool avx2 = __builtin_cpu_supports("avx2");
  // The AVX-512 kernels finish a row's tail with the AVX2 one.
  found.push_back({"avx512", convert_row_pair_avx512, avx512 && avx2});
  // Shares its condition with the entry above, so automatic selection never reaches it; it runs
  // only when taken from kernels() explicitly.
  found.push_back({"avx512-bytes", convert_row_pair_avx512_bytes, avx512 && avx2});
  found.push_back({"avx2", convert_row_pair_avx2, avx2});
#endif
  found.push_back({"plain", convert_row_pair, true});
  return found;
}

RowPairKernel pick_kernel() {
  for (const KernelChoice& choice : kernels()) {
    if (choice.supported) return choice.kernel;
  }
  return convert_row_pair;
}

}  // namespace

std::expected<void, VirtualCameraError> rgba_to_nv12_reference(std::span<const std::uint8_t> rgba,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::span<std::uint8_t> out) {
  if (auto ok = check(rgba.size(), width, height, out.size()); !ok) return ok;
  const std::size_t luma_size = std::size_t{width} * height;
  // Offsets are computed in std::size_t throughout.
  for (std::size_t by = 0; by < height / 2; ++by) {
    for (std::size_t bx = 0; bx < width / 2; ++bx) {
      std::int32_t u_sum = 0, v_sum = 0;
      for (std::size_t dy = 0; dy < 2; ++dy) {
        for (std::size_t dx = 0; dx < 2; ++dx) {
          // With width 4, by = 1, bx = 1, dy = 1 and dx = 0 this is 3 * 4 + 2 = 14, read from RGBA
          // byte 56.
          const std::size_t pixel = (2 * by + dy) * width + 2 * bx + dx;
          const std::int32_t r = rgba[pixel * 4], g = rgba[pixel * 4 + 1], b = rgba[pixel * 4 + 2];
          const std::int32_t luma = full_range_luma(r, g, b);
          out[pixel] = limited_luma(luma);
          // Summed undivided, so that the division by 4 rounds once per block.
          u_sum += blue_part(b, luma);
          v_sum += red_part(r, luma);
        }
      }
      // A chroma row is also `width` bytes long: width / 2 pairs of two bytes.
      const std::size_t pair = luma_size + by * width + 2 * bx;
      out[pair] = chroma(u_sum);
      out[pair + 1] = chroma(v_sum);
    }
  }
  return {};
}

namespace convert_kernels {

// Detection runs on the first call, and initialisation of the local static is thread-safe. The
// vector is not modified afterwards, so the returned span stays valid.
std::span<const KernelChoice> kernels() {
  static const std::vector<KernelChoice> found = detect_kernels();
  return found;
}

void convert_rows(RowPairKernel kernel, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out) {
  const std::size_t luma_size = std::size_t{width} * height;
  const std::size_t rgba_row = std::size_t{width} * 4;
  for (std::uint32_t by = 0; by < height / 2; ++by) {
    const std::size_t row = std::size_t{by} * 2;
    // Rows are tightly packed. For width 4 and by = 1, the RGBA rows start at bytes 32 and 48 and
    // the luma rows at 8 and 12.
    kernel(rgba + row * rgba_row, rgba + (row + 1) * rgba_row, out + row * width, out + (row + 1) * width,
           out + luma_size + std::size_t{by} * width, width / 2);
  }
}

// Also finishes the AVX2 kernel's leftover blocks, so `blocks` may be 0, which writes nothing.
void convert_row_pair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                      std::uint8_t* y_bottom, std::uint8_t* uv, std::uint32_t blocks) {
  for (std::size_t bx = 0; bx < blocks; ++bx) {
    const std::uint8_t* p0 = top + bx * 8;
    const std::uint8_t* p1 = bottom + bx * 8;
    const std::int32_t l0 = full_range_luma(p0[0], p0[1], p0[2]), l1 = full_range_luma(p0[4], p0[5], p0[6]);
    const std::int32_t l2 = full_range_luma(p1[0], p1[1], p1[2]), l3 = full_range_luma(p1[4], p1[5], p1[6]);
    y_top[bx * 2] = limited_luma(l0);
    y_top[bx * 2 + 1] = limited_luma(l1);
    y_bottom[bx * 2] = limited_luma(l2);
    y_bottom[bx * 2 + 1] = limited_luma(l3);
    const std::int32_t u_sum =
        blue_part(p0[2], l0) + blue_part(p0[6], l1) + blue_part(p1[2], l2) + blue_part(p1[6], l3);
    const std::int32_t v_sum = red_part(p0[0], l0) + red_part(p0[4], l1) + red_part(p1[0], l2) + red_part(p1[4], l3);
    uv[bx * 2] = chroma(u_sum);
    uv[bx * 2 + 1] = chroma(v_sum);
  }
}

}  // namespace convert_kernels

std::expected<void, VirtualCameraError> rgba_to_nv12(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, std::span<std::uint8_t> out) {
  if (auto ok = check(rgba.size(), width, height, out.size()); !ok) return ok;
  // Chosen on the first call that passes the check, then reused for every later frame.
  static const RowPairKernel kernel = pick_kernel();
  convert_rows(kernel, rgba.data(), width, height, out.data());
  return {};
}

}  // namespace mirelvanta
