#pragma once

// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-" and
// optional build data after "+". Precedence ignores the build data; a pre-release comes before its
// release; numeric identifiers compare as numbers, others as ASCII, numbers before text.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirelvanta::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;

  static std::expected<Version, std::string> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence only: versions that differ in build data alone are equivalent.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool newer_than(const Version& a, const Version& b) { return compare(a, b) == std::strong_ordering::greater; }

}  // namespace mirelvanta::updater
