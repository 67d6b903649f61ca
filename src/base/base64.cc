/*
 * Converts bytes to padded Base64 text and back, refusing text the encoder would not produce.
 * Encoding turns each three bytes into four 6-bit symbols, then pads a leftover of one or two
 * bytes. Decoding checks length, padding and alphabet before it computes a byte, so the later
 * loops index the table without testing for -1. Both directions rest on one alphabet, from which
 * the decode table is built at compile time.
 */
#include "base/base64.h"

#include <array>
#include <vector>
#include "base/detail/describe_char.h"

namespace base {
namespace {

using detail::describe_char;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of `A`, so bytes outside the alphabet need a negative marker, hence the
  // signed element type.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

unexpected<Base64Error> fault(std::string m) { return make_unexpected(Base64Error{std::move(m)}); }

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> in) {
  std::string out;
  // Rounds up to whole groups, which is the exact final size: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The first byte goes highest: "foo" packs to 0x666f6f, whose 6-bit parts 25, 38, 61, 47 spell
    // `Zm9v`.
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes, Base64Error> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fault("invalid length: " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  if (text.empty()) return Bytes();
  // Padding: at most two "=" and only at the very end.
  std::size_t pad = 0;
  // The text has at least four characters here, so size() - 2 stays in range.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t data_len = text.size() - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] < 0) {
      // Only an "=" before the counted padding gets here: `Zm=v` does not end in "=", so pad is 0
      // and offset 2 is reported.
      if (text[i] == '=') return fault("invalid padding at offset " + std::to_string(i));
      return fault("invalid character " + describe_char(text[i]) + " at offset " +
                   std::to_string(i));
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::size_t i = 0;
  // Stops before a padded group and leaves i at its first symbol, which the branches below rely
  // on.
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t v = (std::uint32_t(kDecode[static_cast<unsigned char>(text[i])]) << 18) |
                      (std::uint32_t(kDecode[static_cast<unsigned char>(text[i + 1])]) << 12) |
                      (std::uint32_t(kDecode[static_cast<unsigned char>(text[i + 2])]) << 6) |
                      std::uint32_t(kDecode[static_cast<unsigned char>(text[i + 3])]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (pad == 2) {
    std::uint32_t a = std::uint32_t(kDecode[static_cast<unsigned char>(text[i])]);
    std::uint32_t b = std::uint32_t(kDecode[static_cast<unsigned char>(text[i + 1])]);
    // Two symbols carry 12 bits for one byte. In `Zg==`, g is 32 with its low four bits clear,
    // giving 25 << 2 | 2 = 102, "f"; h is 33 and is refused.
    if (b & 0x0f) {
      return fault("invalid last character " + describe_char(text[i + 1]) + " at offset " +
                   std::to_string(i + 1) + ": its spare bits are not zero");
    }
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
  } else if (pad == 1) {
    std::uint32_t a = std::uint32_t(kDecode[static_cast<unsigned char>(text[i])]);
    std::uint32_t b = std::uint32_t(kDecode[static_cast<unsigned char>(text[i + 1])]);
    std::uint32_t c = std::uint32_t(kDecode[static_cast<unsigned char>(text[i + 2])]);
    // Three symbols carry 18 bits for two bytes, so the low two bits of the third must be zero.
    if (c & 0x03) {
      return fault("invalid last character " + describe_char(text[i + 2]) + " at offset " +
                   std::to_string(i + 2) + ": its spare bits are not zero");
    }
    std::uint32_t v = (a << 10) | (b << 4) | (c >> 2);
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return Bytes::from_vector(std::move(out));
}

}  // namespace base
