/*
 * Reads and writes UUID texts. The byte length alone picks the form; braces or a URN prefix are
 * then checked and cut off, and one digit reader handles the core of 32 or 36 characters. That
 * reader is told where the core began, so positions in messages count from the start of the whole
 * input.
 */
#include "base/uuid.h"

#include "base/detail/describe_char.h"

namespace base {
namespace {

using detail::describe_char;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unexpected<UuidError> fault(std::string what) {
  return make_unexpected(UuidError{"UUID parsing failed: " + std::move(what)});
}

// Reads 32 digits from `text`, optionally with hyphens at the four group
// boundaries; `offset` is the position of `text` inside the whole input.
Result<Uuid, UuidError> parse_digits(std::string_view text, std::size_t offset, bool hyphens) {
  std::array<std::uint8_t, 16> bytes{};
  // Counts digits only, apart from `i`, which also passes hyphens. Callers must pass 32 characters
  // without hyphens or 36 with them: both leave at most 32 digits, so `digit / 2` stays within the
  // 16 bytes.
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    std::size_t at = offset + i + 1;
    bool boundary = hyphens && (i == 8 || i == 13 || i == 18 || i == 23);
    if (boundary) {
      if (c != '-') {
        return fault("invalid group layout: expected `-` at " + std::to_string(at) + ", found " +
                     describe_char(c));
      }
      continue;
    }
    int v = hex_value(c);
    if (v < 0) {
      // A hyphen off the boundaries is a layout fault, not a bad character.
      if (c == '-') {
        return fault("invalid group layout: expected groups of 8, 4, 4, 4 and 12 digits, found "
                     "`-` at " +
                     std::to_string(at));
      }
      return fault("invalid character: expected a hexadecimal digit, found " + describe_char(c) +
                   " at " + std::to_string(at));
    }
    // The first digit of a pair fills the high half, the second is OR-ed into the low half: "a7"
    // gives 0xa0, then 0xa7. This relies on `bytes` starting at zero.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (v << (digit % 2 ? 0 : 4)));
    ++digit;
  }
  return Uuid(bytes);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths keep `b[i]` in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, 0, false);
    case 36:
      return parse_digits(text, 0, true);
    case 38:
      if (text.front() != '{') {
        return fault("invalid character: expected `{` at 1, found " + describe_char(text.front()));
      }
      if (text.back() != '}') {
        return fault("invalid character: expected `}` at 38, found " + describe_char(text.back()));
      }
      // With offset 1, a fault at index 0 of the core is reported at 2, after the brace.
      return parse_digits(text.substr(1, 36), 1, true);
    case 45: {
      constexpr std::string_view kPrefix = "urn:uuid:";
      if (!equal_ignoring_ascii_case(text.substr(0, kPrefix.size()), kPrefix)) {
        return fault("invalid character: expected the prefix `urn:uuid:`");
      }
      return parse_digits(text.substr(kPrefix.size()), kPrefix.size(), true);
    }
    default:
      return fault("invalid length: expected 32, 36, 38 or 45 characters, found " +
                   std::to_string(text.size()));
  }
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Bytes 4, 6, 8 and 10 start new groups, that is after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0xf]);
  }
  return out;
}

}  // namespace base
