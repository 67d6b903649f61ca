/*
 * Checks offset conversion at character starts, inside a sequence and past the end, then decoding
 * of one valid and three malformed inputs.
 */
#include "desktop/native/host/text_units.h"

#include <gtest/gtest.h>

namespace desktop::native::host {
namespace {

TEST(TextUnits, ByteOffsetsBecomeUtf16Units) {
  const std::string two = "\xE4\xBD\xA0\xE5\xA5\xBD";  // two characters, six bytes
  // Byte 3 starts the second character, so one unit precedes it.
  EXPECT_EQ(utf16_cursor_range(two, 3, 3), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(utf16_offset(two, 2), 0u);
  EXPECT_EQ(utf16_offset(two, 99), 2u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // a surrogate pair
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf8_chars(two), 2u);
}

TEST(TextUnits, Utf8DecodingRefusesBadSequences) {
  // 0x2, 0x02 and 0x2C join as 0x2000 + 0x80 + 0x2C.
  EXPECT_EQ(decode_utf8("\xE2\x82\xAC")->at(0), U'\u20AC');
  EXPECT_FALSE(decode_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(decode_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(decode_utf8("\xE2\x82"));      // cut short
}

}  // namespace
}  // namespace desktop::native::host
