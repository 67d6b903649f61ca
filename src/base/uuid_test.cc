/*
 * Checks UUID parsing through its public interface: accepted spellings must come back as one
 * canonical text, the bytes must keep the order of the digits, and refused texts must give the
 * exact message. The messages are compared whole, so a change of wording or of a reported position
 * in the parser has to be repeated here.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Lower case with hyphens, since that is what `to_string` writes whatever form was read.
constexpr std::string_view kCanonical = "0123abcd-89ab-cdef-0123-456789abcdef";

TEST(Uuid, TheFourFormsReadAsOneValue) {
  for (std::string_view text : {
           "0123abcd-89ab-cdef-0123-456789abcdef",
           "0123ABCD-89AB-CDEF-0123-456789ABCDEF",
           "0123abcd89abcdef0123456789abcdef",
           "{0123abcd-89ab-cdef-0123-456789abcdef}",
           "urn:uuid:0123abcd-89ab-cdef-0123-456789abcdef",
           "URN:UUID:0123ABCD-89AB-CDEF-0123-456789abcdef",
       }) {
    auto u = Uuid::parse(text);
    // Stops the test before `u` is dereferenced; the message is read only on failure.
    ASSERT_TRUE(u) << text << ": " << u.error().message;
    EXPECT_EQ(u->to_string(), kCanonical) << text;
  }
}

TEST(Uuid, BytesAreBigEndianGroups) {
  auto u = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(u);
  // The first two digits land in byte 0, with no swapping inside groups.
  std::array<std::uint8_t, 16> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(u->bytes(), want);
  EXPECT_EQ(Uuid(want), *u);
}

TEST(Uuid, MalformedTextsNameTheFault) {
  struct Case {
    std::string_view text, message;
  };
  // Apart from the three length cases, each text has an accepted length, so it gets past the
  // length check to the fault it is meant for. Length counts bytes: 34 ASCII characters and the
  // two bytes c3 a9 make 36, and the fault is at byte 35. In the last case the `X` is at index 35
  // of the core, and the 9 prefix characters plus 1 make that 45.
  for (auto c : {
           Case{"0123abcd-89ab-cdef-0123-456789abcde",
                "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35"},
           Case{"0123abcd-89ab-cdef-0123-456789abcdef0",
                "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 37"},
           Case{"", "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 0"},
           Case{"0123abcg-89ab-cdef-0123-456789abcdef",
                "UUID parsing failed: invalid character: expected a hexadecimal digit, found `g` at 8"},
           Case{"0123abcd-89ab-cdef-0123-456789abcd\xc3\xa9",
                "UUID parsing failed: invalid character: expected a hexadecimal digit, found byte "
                "0xc3 at 35"},
           Case{"0123abcd+89ab-cdef-0123-456789abcdef",
                "UUID parsing failed: invalid group layout: expected `-` at 9, found `+`"},
           Case{"0123abc-d89ab-cdef-0123-456789abcdef",
                "UUID parsing failed: invalid group layout: expected groups of 8, 4, 4, 4 and 12 "
                "digits, found `-` at 8"},
           Case{"0123abcd89abcdef0123456789abcde-",
                "UUID parsing failed: invalid group layout: expected groups of 8, 4, 4, 4 and 12 "
                "digits, found `-` at 32"},
           Case{"(0123abcd-89ab-cdef-0123-456789abcdef}",
                "UUID parsing failed: invalid character: expected `{` at 1, found `(`"},
           Case{"{0123abcd-89ab-cdef-0123-456789abcdef)",
                "UUID parsing failed: invalid character: expected `}` at 38, found `)`"},
           Case{"urn:uuix:0123abcd-89ab-cdef-0123-456789abcdef",
                "UUID parsing failed: invalid character: expected the prefix `urn:uuid:`"},
           Case{"urn:uuid:0123abcd-89ab-cdef-0123-456789abcdeX",
                "UUID parsing failed: invalid character: expected a hexadecimal digit, found `X` at 45"},
       }) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace base
