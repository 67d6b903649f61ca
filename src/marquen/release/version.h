#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marquen::release {

// MAJOR.MINOR.PATCH with an optional "-rc.N": the one version form of the
// release index, installation records and installer declarations. Only the
// canonical text parses, so displaying a parsed version gives its text back.
struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::uint64_t> rc;

  // Nothing when the text is not a version; callers word their own failure.
  static std::optional<ReleaseVersion> parse(std::string_view text);

  std::string display() const;

  // A release candidate is below the release of the same numbers.
  friend std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b);
  friend bool operator==(const ReleaseVersion& a, const ReleaseVersion& b) = default;
};

// Digits read as a number the way system versions are written: an optional
// leading "+", leading zeros allowed, at least one digit, 64 bits at most.
std::optional<std::uint64_t> parse_lenient_u64(std::string_view text);

}  // namespace marquen::release
