#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence: numbers compare as
// numbers, a pre-release is lower than its release, build metadata does not count.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated identifiers after "-"
};

// A leading "v" is allowed ("v1.2.3"), as release tags often carry one.
std::optional<Version> parse(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace parlix::semver
