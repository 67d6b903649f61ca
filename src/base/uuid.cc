#include "base/uuid.h"

namespace base {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at byte `i` of `s` for an error text: the whole UTF-8
// sequence, so that a message never holds half a character.
std::string_view char_at(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return s.substr(i, n);
}

std::string bad_character(std::string_view whole, std::size_t at) {
  return "invalid character `" + std::string(char_at(whole, at)) + "` at position " +
         std::to_string(at + 1) + " of the UUID";
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // where `body` starts in `text`, for error positions
  bool hyphens_required = false;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (body.size() >= kUrn.size()) {
    bool is_urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      char c = body[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) is_urn = false;
    }
    if (is_urn) {
      body.remove_prefix(kUrn.size());
      offset = kUrn.size();
      hyphens_required = true;
    }
  }
  if (!hyphens_required && !body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') {
      return make_unexpected(std::string("invalid UUID: an opening brace without a closing one"));
    }
    body = body.substr(1, body.size() - 2);
    offset = 1;
    hyphens_required = true;
  }

  bool hyphenated = body.size() == 36;
  if (!(hyphenated || (body.size() == 32 && !hyphens_required))) {
    return make_unexpected("invalid UUID length: expected 32 hexadecimal digits or 36 characters "
                           "in groups of 8-4-4-4-12, found " +
                           std::to_string(body.size()) + " characters");
  }
  std::array<std::uint8_t, 16> out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    bool hyphen_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_here) {
      if (body[i] != '-') return make_unexpected(bad_character(text, offset + i));
      continue;
    }
    int v = hex_value(body[i]);
    if (v < 0) return make_unexpected(bad_character(text, offset + i));
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return Uuid(out);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes_[i] >> 4]);
    s.push_back(kHex[bytes_[i] & 15]);
  }
  return s;
}

}  // namespace base
