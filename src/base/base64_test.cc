/*
 * Checks the Base64 codec in three ways: known pairs in both directions, round trips over growing
 * prefixes of a byte sequence, and texts that must be refused with an exact message. The messages
 * are compared in full, so rewording a fault or changing the order of the decoder's checks fails
 * here.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  // The last pair packs to the 6-bit values 62, 63, 62, 63, the two symbols that are neither
  // letters nor digits.
  struct Case {
    std::string_view plain, encoded;
  };
  // RFC 4648 section 10 vectors, and bytes that use "+" and "/".
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                 Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
                 Case{"\xfb\xff\xbf", "+/+/"}}) {
    EXPECT_EQ(encode_base64(bytes(c.plain)), c.encoded);
    auto d = decode_base64(c.encoded);
    // The streamed text is evaluated only on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(d) << c.encoded << ": " << d.error().message;
    EXPECT_EQ(d->as_string_view(), c.plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // 37 leaves remainder 1 when divided by 3, so successive lengths cycle through no padding, "=="
  // and "=".
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::span<const std::uint8_t> part(all.data(), len);
    auto d = decode_base64(encode_base64(part));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to_vector(), std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

TEST(Base64, RefusesAllButTheCanonicalText) {
  struct Case {
    std::string_view text, message;
  };
  // Texts of a wrong length fail before their characters are looked at; the others have a length
  // divisible by four, to reach the later checks.
  for (auto c : {
           Case{"Zm8", "invalid length: 3 is not a multiple of 4"},
           Case{"Zg", "invalid length: 2 is not a multiple of 4"},
           Case{"Zm9v-A==", "invalid character `-` at offset 4"},
           Case{"Zm_v", "invalid character `_` at offset 2"},
           Case{"Zm9 ", "invalid character ` ` at offset 3"},
           Case{"Zm\xc3\xa9", "invalid character byte 0xc3 at offset 2"},
           Case{"Zm=v", "invalid padding at offset 2"},
           Case{"Z===", "invalid padding at offset 1"},
           Case{"====", "invalid padding at offset 0"},
           Case{"Zg==Zg==", "invalid padding at offset 2"},
           Case{"Zh==", "invalid last character `h` at offset 1: its spare bits are not zero"},
           Case{"Zm9=", "invalid last character `9` at offset 2: its spare bits are not zero"},
       }) {
    auto d = decode_base64(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace base
