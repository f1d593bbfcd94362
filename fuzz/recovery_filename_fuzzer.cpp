// The recovery file name rule against an independent statement of it: both must agree on every
// input, and no accepted name may leave the store's directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/recovery.hpp"

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool ext_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The rule as words: not empty; at most 100 characters (UTF-8 code points); a stem of letters,
// digits, '_' and '-', then optionally one dot and letters or digits.
std::string reference(std::string_view name) {
  if (name.empty()) return "Filename cannot be empty";
  std::size_t chars = 0;
  for (char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > 100) return "Filename too long (max 100 characters)";
  const auto dot = name.find('.');
  const auto stem = name.substr(0, dot);
  bool ok = !stem.empty();
  for (char c : stem) ok = ok && name_char(c);
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot + 1);
    ok = ok && !ext.empty();
    for (char c : ext) ok = ok && ext_char(c);
  }
  if (!ok) return "Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto result = mirelvanta::validate_recovery_filename(name);
  const std::string want = reference(name);
  if (result.has_value() != want.empty()) std::abort();
  if (!result.has_value() && result.error() != want) std::abort();
  if (result.has_value()) {
    // One path component inside the store: no separator, no "." or "..", nothing hidden.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) std::abort();
    if (name.front() == '.' || name == "..") std::abort();
  }
  return 0;
}
