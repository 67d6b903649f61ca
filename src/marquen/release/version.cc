/*
 * Parses, prints and orders release versions. Parsing goes through parse_canonical, which adds the
 * leading-zero rule to parse_digits; parse_lenient_u64 uses parse_digits directly and so skips
 * that rule.
 */
#include "marquen/release/version.h"

#include <limits>

namespace marquen::release {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // digit 5 gives exactly the maximum and passes, while for 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One canonical number: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_canonical(std::string_view text) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return parse_digits(text);
}

}  // namespace

std::optional<std::uint64_t> parse_lenient_u64(std::string_view text) {
  // Only one sign is dropped: "+007" gives 7, while "+" and "++7" are refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
  ReleaseVersion v;
  std::string_view core = text;
  // Splits at the first dash, so in "0.1.4-rc.1-rc.2" the candidate number would be "1-rc.2",
  // which is not all digits.
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view rest = text.substr(dash + 1);
    constexpr std::string_view kRc = "rc.";
    if (!rest.starts_with(kRc)) return std::nullopt;
    auto n = parse_canonical(rest.substr(kRc.size()));
    if (!n) return std::nullopt;
    v.rc = *n;
    core = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parse_canonical(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::string ReleaseVersion::display() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (rc) s += "-rc." + std::to_string(*rc);
  return s;
}

std::strong_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Reached with equal numbers. If just one side has an rc, that side is the lower: 1.2.3-rc.9 <
  // 1.2.3.
  if (a.rc.has_value() != b.rc.has_value()) {
    return a.rc.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (!a.rc) return std::strong_ordering::equal;
  return *a.rc <=> *b.rc;
}

}  // namespace marquen::release
