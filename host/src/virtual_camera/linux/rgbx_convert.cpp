/*
 * Turns NV12 pictures into RGBx with fixed-point sums, by two routes that share the same size
 * checks. The fast route picks a row kernel once per process and runs it over the picture row by
 * row; the reference route computes each pixel by itself. Both the plain row kernel and the
 * reference end in the same per-pixel arithmetic, so a change there alters both, while the AVX2
 * kernel has its own copy of the sums.
 */
#include "virtual_camera/linux/rgbx_convert.hpp"

#include <algorithm>
#include <vector>

namespace mirelvanta {

using namespace rgbx_kernels;

namespace {

std::expected<void, VirtualCameraError> check(std::size_t nv12_size, std::uint32_t width, std::uint32_t height,
                                              std::size_t out_size) {
  // The input is checked first, so when both sizes are wrong the caller gets the NV12 error.
  if (auto ok = conversion::check_nv12(nv12_size, width, height); !ok) return ok;
  return conversion::check_output(out_size, rgbx_frame_bytes(width, height), "RGBx");
}

std::uint8_t channel(std::int32_t sum) {
  // `>>` on a negative int is an arithmetic shift, as the vector kernel's.
  return static_cast<std::uint8_t>(std::clamp(sum >> kShift, 0, 255));
}

void decode_pixel(std::uint8_t y, std::int32_t cb, std::int32_t cr, std::uint8_t* out) {
  // The added half makes the later shift round to nearest. With neutral chroma, y = 235 gives 9538
  // * 219 + 4096 = 2092918, which shifts down to 255; y = 0 gives -19, which the clamp raises to
  // 0.
  const std::int32_t base = kLuma * (y - 16) + (1 << (kShift - 1));
  out[0] = channel(base + kRedFromRed * cr);
  out[1] = channel(base + kGreenFromBlue * cb + kGreenFromRed * cr);
  out[2] = channel(base + kBlueFromBlue * cb);
  out[3] = 255;
}

std::vector<KernelChoice> detect_kernels() {
  std::vector<KernelChoice> found;
#if defined(__x86_64__)
  __builtin_cpu_init();
  found.push_back({"avx2", decode_row_avx2, __builtin_cpu_supports("avx2") != 0});
#endif
  found.push_back({"plain", decode_row, true});
  return found;
}

}  // namespace

namespace rgbx_kernels {

std::span<const KernelChoice> kernels() {
  static const std::vector<KernelChoice> found = detect_kernels();
  return found;
}

void decode_row(const std::uint8_t* luma, const std::uint8_t* uv, std::uint8_t* out, std::uint32_t width) {
  for (std::size_t x = 0; x < width; x += 2) {
    // Two pixels share two chroma bytes, so the even x indexes both planes.
    const std::int32_t cb = uv[x] - 128, cr = uv[x + 1] - 128;
    decode_pixel(luma[x], cb, cr, out + 4 * x);
    decode_pixel(luma[x + 1], cb, cr, out + 4 * x + 4);
  }
}

void decode_rows(RowKernel kernel, const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* out) {
  const std::size_t luma_size = std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows 0 and 1 both read chroma row 0. At 1280x720, row 5 reads its chroma from 921600 + 2 *
    // 1280 = 924160.
    kernel(nv12 + std::size_t{y} * width, nv12 + luma_size + std::size_t{y / 2} * width,
           out + std::size_t{y} * width * 4, width);
  }
}

}  // namespace rgbx_kernels

std::expected<void, VirtualCameraError> nv12_bt709_to_rgbx_reference(std::span<const std::uint8_t> nv12,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::span<std::uint8_t> out) {
  if (auto ok = check(nv12.size(), width, height, out.size()); !ok) return ok;
  const std::size_t luma_size = std::size_t{width} * height;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // Clearing the low bit of x finds the pair's first byte: pixels 6 and 7 both use offsets 6
      // and 7.
      const std::size_t pair = luma_size + (y / 2) * width + (x & ~std::size_t{1});
      decode_pixel(nv12[y * width + x], nv12[pair] - 128, nv12[pair + 1] - 128, out.data() + (y * width + x) * 4);
    }
  }
  return {};
}

std::expected<void, VirtualCameraError> nv12_bt709_to_rgbx(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                                           std::uint32_t height, std::span<std::uint8_t> out) {
  if (auto ok = check(nv12.size(), width, height, out.size()); !ok) return ok;
  static const RowKernel kernel = conversion::first_supported(kernels(), &decode_row);
  decode_rows(kernel, nv12.data(), width, height, out.data());
  return {};
}

}  // namespace mirelvanta
