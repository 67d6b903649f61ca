/*
 * Checks, repairs, encodes and lower-cases UTF-8 text. utf8_sequence_length is the one judge of
 * what is well formed: the loops over a text ask it for the length at each position and treat 0 as
 * a bad byte. Decoding takes place only after it has accepted a sequence.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace base {

// Needs i < s.size(), as the lead byte is read before any length check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 14, so 3 bytes. A continuation
  // byte in this place matches no case and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;                   // overlong
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
  // The bounds keep four-byte forms within U+10000 to U+10FFFF.
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character after a broken one survives: E2 88 41 becomes
      // two replacement characters and "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  // Goes through unsigned char because a signed char of 0x80 or more would sign-extend and spoil
  // the shifts. E2 88 92 gives 0x2000 | 0x200 | 0x12 = U+2212.
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The case tables of the C library's UTF-8 locale, independent of the
// process's own locale.
locale_t utf8_ctype() {
  // Created once, on first use, and kept for the life of the process; null if the C library cannot
  // provide it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Picks the shortest form by range. The value is not checked, so the caller must pass a code point
// that is no surrogate and at most U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_ctype();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    char32_t c = decode_at(text, i, n);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (loc) {
      // The lower-case letter may need another number of bytes, so it is encoded afresh and i
      // moves by the length read, not written.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    } else {
      // Without the locale, only ASCII letters are lowered and other characters pass through
      // unchanged.
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace base
