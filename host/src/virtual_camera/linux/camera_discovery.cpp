/*
 * Finds video device nodes by label: the name attribute of each entry in the sysfs listing is
 * compared exactly with the label, and the matching entries are sorted by device number and joined
 * to the dev root. Nothing under the dev root is opened or checked, so a returned path may not
 * exist.
 */
#include "virtual_camera/linux/camera_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace mirelvanta {

namespace {

// Sysfs attributes are short; the kernel ends them with a newline.
std::optional<std::string> read_name(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short attribute puts the stream in a failed state, yet gcount still holds the bytes
  // received, so the text is cut to them.
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "video10" sorts after "video9".
struct EntryOrder {
  std::string prefix;
  unsigned long number = 0;
  bool has_number = false;

  explicit EntryOrder(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    prefix = name.substr(0, digits);
    if (digits < name.size()) {
      const auto [end, error] = std::from_chars(name.data() + digits, name.data() + name.size(), number);
      // A digit run too large for unsigned long leaves number at 0 and has_number false, so such
      // an entry sorts ahead of numbered ones with the same prefix.
      has_number = error == std::errc{} && end == name.data() + name.size();
    }
  }
  auto key() const { return std::tie(prefix, has_number, number); }
};

}  // namespace

std::vector<std::filesystem::path> find_labelled_devices(const VideoDeviceRoots& roots, std::string_view label) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(roots.sysfs, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    const auto name = read_name(it->path() / "name");
    if (name && *name == label) names.push_back(entry);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const EntryOrder left(a), right(b);
    if (left.key() != right.key()) return left.key() < right.key();
    // Equal keys, such as those of video1 and video01, fall back to the text so that the order
    // stays fixed.
    return a < b;
  });
  std::vector<std::filesystem::path> nodes;
  nodes.reserve(names.size());
  for (const auto& entry : names) nodes.push_back(roots.dev / entry);
  return nodes;
}

}  // namespace mirelvanta
