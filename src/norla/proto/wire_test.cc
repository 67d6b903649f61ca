/*
 * Checks the wire primitives, the UTF-8 check and the text of decode errors. The size test matters
 * most: encoders reserve exactly the computed size and then write without a capacity check, so a
 * size that is one too small would mean a write past the buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "norla/proto/decode_error.h"
#include "norla/proto/utf8.h"
#include "norla/proto/wire.h"

namespace norla::proto {
namespace {

TEST(WireTest, VarintSizeMatchesTheBytesWritten) {
  // Pairs on both sides of a 7-bit boundary: 127 takes one byte and 128 two, 2^35 - 1 takes five
  // and 2^35 six. In the formula, 128 has highest bit 7, giving (7 * 9 + 73) / 64 = 2.
  std::vector<std::uint64_t> values = {0, 1, 127, 128, 16383, 16384, (1ull << 35) - 1, 1ull << 35,
                                       (1ull << 63) - 1, 1ull << 63,
                                       std::numeric_limits<std::uint64_t>::max()};
  // One value for every bit length from 1 to 64, so each input the size formula can see from the
  // leading-zero count is covered.
  for (int bit = 0; bit < 64; ++bit) values.push_back(1ull << bit);
  for (std::uint64_t v : values) {
    // Ten bytes hold the longest varint, since 64 bits at 7 per byte need ten.
    std::uint8_t buf[10];
    std::size_t written = static_cast<std::size_t>(write_varint(buf, v) - buf);
    EXPECT_EQ(varint_size(v), written) << v;
  }
  EXPECT_EQ(varint_size(0), 1u);
  EXPECT_EQ(varint_size(1ull << 63), 10u);
  EXPECT_EQ(varint_size(sign_extend32(-1)), 10u);
}

TEST(WireTest, ZigzagMapsSmallMagnitudesToSmallNumbers) {
  EXPECT_EQ(zigzag_encode32(0), 0u);
  EXPECT_EQ(zigzag_encode32(-1), 1u);
  EXPECT_EQ(zigzag_encode32(1), 2u);
  // The smallest value maps to the largest code: the shift leaves 0 and the sign mask is all ones.
  EXPECT_EQ(zigzag_encode32(std::numeric_limits<std::int32_t>::min()), 0xFFFFFFFFu);
  EXPECT_EQ(zigzag_encode64(std::numeric_limits<std::int64_t>::min()), ~0ull);
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{5}, std::int64_t{-123456789},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(zigzag_decode64(zigzag_encode64(v)), v);
  }
  for (std::int32_t v : {0, -1, 7, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(zigzag_decode32(zigzag_encode32(v)), v);
  }
}

// Empty input is valid. The invalid cases include sequences with well-formed lead and continuation
// bytes that still encode a forbidden value, so checking the bit patterns alone isn't enough.
TEST(WireTest, Utf8Validation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{'p', 'l', 'a', 'i', 'n', ' ', 'a', 's', 'c', 'i', 'i', ' ', 't', 'e', 'x', 't'}, true},
      {{0xC3, 0xA9}, true},                  // é
      {{0xE4, 0xB8, 0xAD}, true},            // 中
      {{0xF0, 0x9F, 0x98, 0x80}, true},      // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},      // U+10FFFF
      {{0xC3, 0x28}, false},                 // bad continuation
      {{0xC0, 0x80}, false},                 // overlong NUL
      {{0xE0, 0x80, 0xAF}, false},           // overlong
      {{0xED, 0xA0, 0x80}, false},           // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},     // above U+10FFFF
      {{0xE2, 0x82}, false},                 // truncated
      {{0x80}, false},                       // lone continuation
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xFF}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

// Contexts are pushed while the error travels outwards, so the innermost field comes first in both
// the text and `context()`. The description leaves out the prefix and the fields.
TEST(WireTest, DecodeErrorTextListsTheFieldsInnermostFirst) {
  DecodeError e("invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(e.text(), "failed to decode Protobuf message: invalid string value: data is not UTF-8 encoded");
  e.push("Close", "reason_phrase");
  e.push("ServerMessage", "message");
  EXPECT_EQ(e.text(),
            "failed to decode Protobuf message: Close.reason_phrase: ServerMessage.message: "
            "invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(e.description(), "invalid string value: data is not UTF-8 encoded");
  ASSERT_EQ(e.context().size(), 2u);
  EXPECT_EQ(e.context()[0].first, "Close");
}

}  // namespace
}  // namespace norla::proto
