/*
 * Turns raw bytes into valid UTF-8 and strings into URL text. The decoder walks the input once and
 * emits either a whole valid sequence or one replacement mark, so its output is well-formed for
 * any input. The two encoders work byte by byte and differ in which characters they keep and in
 * how they write a blank, so they are not interchangeable.
 */
#include "rest/text.h"

namespace rest {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }
}  // namespace

std::string lossy_utf8(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in
    // (which rules out overlong forms, surrogates and values past U+10FFFF).
    std::size_t need = 0;
    // Most lead bytes allow 80 to BF as the second byte; the branches below narrow one end where a
    // lead byte needs it.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      // Continuation bytes, C0, C1 and F5 to FF cannot start a character, so each is replaced
      // alone.
      append_replacement(out);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      // On a mismatch j stays at the offending byte, which is then read afresh as a possible
      // start: F0 9F 98 "x" gives one mark and keeps the "x".
      if (j >= s.size() || s[j] < lo || s[j] > hi) {
        complete = false;
        break;
      }
      // Only the second byte has a special range; later ones use the full one.
      lo = 0x80, hi = 0xBF;
    }
    if (complete) {
      out.append(reinterpret_cast<const char*>(s.data() + i), j - i);
    } else {
      append_replacement(out);
    }
    i = j;
  }
  return out;
}

std::string encode_path_param(std::string_view param) {
  std::string out;
  out.reserve(param.size());
  for (char ch : param) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // c is unsigned, so both halves are 0 to 15: "/" is 2F and gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      // Here "*" stays and "~" is escaped, the reverse of encode_path_param.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // After the first pair out holds at least "=", so the separator is right even when names are
    // empty.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace rest
