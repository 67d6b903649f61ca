#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Why a text is not a UUID. `message` is the whole text, beginning with
// "UUID parsing failed: ", so callers can pass it on unchanged.
struct UuidError {
  std::string message;
};

// A 128-bit identifier. Identifiers of machines, projects, peer connections
// and the like travel as UUID texts; in memory they are these 16 bytes, so two
// spellings of one identifier compare equal.
class Uuid {
 public:
  constexpr Uuid() = default;
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads the four usual text forms, hexadecimal digits in either case:
  //   32 digits                      0123456789abcdef0123456789abcdef
  //   36 characters, hyphenated      01234567-89ab-cdef-0123-456789abcdef
  //   38 characters, braced          {01234567-89ab-cdef-0123-456789abcdef}
  //   45 characters, URN             urn:uuid:01234567-89ab-cdef-0123-456789abcdef
  // (the "urn:uuid:" prefix in any letter case). Anything else is refused
  // with a text naming the fault and its 1-based position.
  static Result<Uuid, UuidError> parse(std::string_view text);

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;

  constexpr const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace base

template <>
struct std::hash<base::Uuid> {
  std::size_t operator()(const base::Uuid& u) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
