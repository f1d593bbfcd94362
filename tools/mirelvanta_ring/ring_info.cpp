/*
 * Reads the ring file directly, without the ring reader, and prints what its headers hold. The
 * fixed-size header comes first, because its frame_bytes decides where the slot headers lie; only
 * then can the needed length be worked out and the slots be read. Field values are reported as
 * found, not judged, so a ring with a foreign magic or version can still be inspected.
 */
#include "ring_info.hpp"

#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "frame_ring/layout.hpp"

namespace mirelvanta::ring_tool {

namespace {

namespace layout = ring_layout;

// Goes from the last byte down to the first, so the result doesn't depend on the host's byte
// order: 2C 01 00 00 gives 0x012C, which is 300. The caller must make sure that offset + width
// lies within bytes.
std::uint64_t little_endian(const std::vector<unsigned char>& bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

// JSON string of raw bytes; bytes outside printable ASCII are written as \u00XX.
std::string json_bytes(const std::vector<unsigned char>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char byte : bytes) {
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out + "\"";
}

std::expected<std::vector<unsigned char>, std::string> read_at(std::ifstream& in, std::uint64_t offset,
                                                                std::size_t count) {
  std::vector<unsigned char> bytes(count);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  // A read that ends before count bytes sets the fail state, so a successful result is completely
  // filled.
  if (!in) return std::unexpected(std::string{"read failed"});
  return bytes;
}

}  // namespace

// Checks the kind of file and its length before reading, so that the usual mistakes get a message
// of their own and not a bare read error.
std::expected<std::string, std::string> describe_ring(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return std::unexpected("no ring file at " + path.string());
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(path.string() + " is not a regular file");
  const std::uint64_t length = std::filesystem::file_size(path, error);
  if (error) return std::unexpected("cannot inspect " + path.string() + ": " + error.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());

  const auto too_short = [&](const std::string& needed) {
    return std::unexpected("ring file " + path.string() + " is too short: " + std::to_string(length) +
                           " bytes, its header and slot headers need " + needed);
  };
  // First of two length checks: frame_bytes can be read only if the header is complete.
  if (length < layout::kHeaderSize) return too_short(std::to_string(layout::kHeaderSize));
  auto header = read_at(in, 0, layout::kHeaderSize);
  if (!header) return std::unexpected("cannot read " + path.string());

  const std::uint64_t frame_bytes = little_endian(*header, layout::kFrameBytesOffset, 8);
  // The slot headers lie where a reader would look for them.
  std::uint64_t stride = 0, last_slot = 0, needed = 0;
  // Adding 23 and clearing the low three bits gives a 16-byte slot header plus the frame, rounded
  // up to a multiple of 8: 1382400 becomes 1382416. The third slot header then ends at 64 + 2 *
  // 1382416 + 16 = 2764912. frame_bytes comes from the file and can be any 64-bit number, so each
  // step is checked; a wrapped sum would pass for a small one.
  if (__builtin_add_overflow(frame_bytes, 23, &stride) ||
      __builtin_mul_overflow(layout::kSlotCount - 1, stride & ~std::uint64_t{7}, &last_slot) ||
      __builtin_add_overflow(last_slot, layout::kHeaderSize + layout::kSlotHeaderSize, &needed)) {
    return too_short("more than 2^64 bytes");
  }
  // last_slot was computed from the rounded value already; the slot loop needs it too.
  stride &= ~std::uint64_t{7};
  // Only the slot headers have to be there; the frame data behind the last one may be missing.
  if (length < needed) return too_short(std::to_string(needed));

  std::string json = "{\n";
  json += "  \"magic\": " + json_bytes({header->begin(), header->begin() + 8}) + ",\n";
  const struct {
    const char* name;
    std::size_t offset;
    int width;
  } fields[] = {
      {"version", layout::kVersionOffset, 4},           {"slot_count", layout::kSlotCountOffset, 4},
      {"width", layout::kWidthOffset, 4},               {"height", layout::kHeightOffset, 4},
      {"fps", layout::kFpsOffset, 4},                   {"pixel_format", layout::kPixelFormatOffset, 4},
      {"frame_bytes", layout::kFrameBytesOffset, 8},    {"frames_published", layout::kFramesPublishedOffset, 8},
      {"header_seq", layout::kHeaderSeqOffset, 8},
  };
  for (const auto& field : fields) {
    json += "  \"" + std::string{field.name} + "\": " + std::to_string(little_endian(*header, field.offset, field.width)) +
            ",\n";
  }
  json += "  \"slots\": [\n";
  // Runs over the layout's slot count, not the header's slot_count, which is only printed. The
  // slots are read one after another, so with a running writer their values can belong to
  // different moments.
  for (std::uint64_t slot = 0; slot < layout::kSlotCount; ++slot) {
    auto slot_header = read_at(in, layout::kHeaderSize + slot * stride, layout::kSlotHeaderSize);
    if (!slot_header) return std::unexpected("cannot read " + path.string());
    json += "    { \"slot_seq\": " + std::to_string(little_endian(*slot_header, layout::kSlotSeqOffset, 8)) +
            ", \"timestamp_ns\": " + std::to_string(little_endian(*slot_header, layout::kSlotTimestampOffset, 8)) +
            (slot + 1 < layout::kSlotCount ? " },\n" : " }\n");
  }
  json += "  ]\n}\n";
  return json;
}

}  // namespace mirelvanta::ring_tool
