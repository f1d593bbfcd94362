/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right, build data
 * first, then the pre-release, and leaves three numbers. Ordering relies on what parsing refused,
 * above all leading zeros, so versions built by other means must keep the same rules.
 */
#include "updater/version.hpp"

#include <charconv>

namespace mirelvanta::updater {

namespace {

// Empty text is false, so an empty part is never taken for a number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// what names the field in the message. from_chars detects overflow: 18446744073709551615 is
// accepted and one more is "too large".
std::expected<std::uint64_t, std::string> number(std::string_view text, std::string_view what) {
  if (!all_digits(text)) return std::unexpected(std::string(what) + " is not a number");
  if (text.size() > 1 && text[0] == '0') return std::unexpected(std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::unexpected(std::string(what) + " is too large");
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2" and the callers can refuse the gap. The parts
// are views and must not outlive the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    // Quotes at most 64 characters, so overlong input does not fill the message.
    return std::unexpected("invalid version \"" + std::string(text.substr(0, 64)) + "\": " + why);
  };
  if (text.empty() || text.size() > 128) return fail("empty or too long");
  Version version;
  std::string_view core = text;
  // The plus sign is searched first because build data may contain dashes. "1.4.0-rc.2+b-7" yields
  // build "b-7", then pre-release "rc" and "2", then core "1.4.0".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!identifier_chars(part)) return fail("bad build data");
    }
    version.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto part : split(core.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return fail("bad pre-release");
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return fail("pre-release number with a leading zero");
      version.pre_release.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  auto major = number(parts[0], "major");
  auto minor = number(parts[1], "minor");
  auto patch = number(parts[2], "patch");
  if (!major) return fail(major.error());
  if (!minor) return fail(minor.error());
  if (!patch) return fail(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string Version::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) text += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) text += "+" + build;
  return text;
}

// Build data is not compared, so 1.0.0+a and 1.0.0+b are equal here though their fields differ.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // false orders before true, so the version without a pre-release is the greater; two releases
    // are equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool x_number = all_digits(x);
    bool y_number = all_digits(y);
    // Compared as text without conversion, so long numbers cannot overflow. In rc.2 against rc.10,
    // "2" is shorter and therefore less; at equal length, text order is numeric order.
    if (x_number && y_number) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (x_number != y_number) {
      // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before
      // 1.0.0-rc.
      return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: rc comes before rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace mirelvanta::updater
