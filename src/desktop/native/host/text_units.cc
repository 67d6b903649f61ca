/*
 * Measures and decodes UTF-8 text, with one lead-byte classifier behind both decoding and UTF-16
 * counting. Decoding gives up on the whole text at the first bad sequence. Counting always yields
 * a number, taking each length from the lead byte without checking what follows. A cursor range
 * converts its two ends independently, each by counting the prefix before it.
 */
#include "desktop/native/host/text_units.h"

namespace desktop::native::host {
namespace {

// Length of the sequence a lead byte starts, 0 for a continuation or bad byte.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = sequence_length(b);
    // The bounds check must come before the loop below, which reads n - 1 bytes ahead.
    if (n == 0 || i + n > text.size()) return std::nullopt;
    // The shift drops the length bits: for 0xE2, n is 3, the mask 0x0F and the result 2.
    char32_t c = n == 1 ? b : (b & (0x7F >> n));
    for (std::size_t k = 1; k < n; ++k) {
      auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length: C0 AF decodes to 0x2F, below the two-byte minimum 0x80.
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::uint32_t utf16_offset(std::string_view text, std::size_t byte_offset) {
  if (byte_offset >= text.size()) return utf16_length(text);
  if ((static_cast<unsigned char>(text[byte_offset]) & 0xC0) == 0x80) return 0;
  return utf16_length(text.substr(0, byte_offset));
}

std::uint32_t utf16_length(std::string_view text) {
  std::uint32_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(static_cast<unsigned char>(text[i]));
    if (n == 0) n = 1;
    units += n == 4 ? 2 : 1;
    // May step past the end when the last sequence is cut short, which still counts in full.
    i += n;
  }
  return units;
}

std::pair<std::uint32_t, std::uint32_t> utf16_cursor_range(std::string_view text, std::size_t begin,
                                                           std::size_t end) {
  return {utf16_offset(text, begin), utf16_offset(text, end)};
}

}  // namespace desktop::native::host
