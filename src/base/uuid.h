#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A 16-byte UUID. Identifiers travel and are compared in the 36-character
// lower-case hyphenated form that `to_string` writes.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the usual textual forms: 32 hexadecimal digits, the hyphenated
  // 8-4-4-4-12 form, the hyphenated form in braces, and "urn:uuid:" followed
  // by the hyphenated form. Digits may be of either case.
  static Result<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace base
