/*
 * Tables of inputs and exact outputs for the two URL encoders and the UTF-8 repair. Together they
 * pin the places where the encoders differ and how many replacement marks a broken sequence gives.
 */
#include "rest/text.h"

#include <gtest/gtest.h>

namespace {

TEST(EncodePathParam, KeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string in, out;
  };
  // The row with a NUL byte passes its length explicitly, since a plain literal would end at the
  // NUL.
  for (const auto& c : std::vector<Case>{
           {" /\xC3\xA9", "%20%2F%C3%A9"},
           {"AZaz09-._~", "AZaz09-._~"},
           {"a:b?c#d&e=f+g%h*", "a%3Ab%3Fc%23d%26e%3Df%2Bg%25h%2A"},
           {"", ""},
           {std::string("\0\xFF", 2), "%00%FF"},
       }) {
    EXPECT_EQ(rest::encode_path_param(c.in), c.out) << c.in;
  }
}

TEST(FormEncode, WritesPairsInOrder) {
  // The value mixes "*", which is kept, with "~", which becomes %7E.
  EXPECT_EQ(rest::form_encode({{"page", "1"}, {"keyword", "a b&c=\xC3\xA9*~"}, {"include_closed", "true"}}),
            "page=1&keyword=a+b%26c%3D%C3%A9*%7E&include_closed=true");
}

TEST(LossyUtf8, ReplacesEachIllFormedSubsequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The count of marks is the point: a truncated but valid prefix gives one, while bytes that can
  // never belong together give one each.
  for (const auto& c : std::vector<Case>{
           {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
           {"cut \xC3", "cut " + r},
           {"\xF0\x9F\x98", r},             // a four-byte character missing its last byte
           {"\xF0\x9F\x98x", r + "x"},      // ... followed by ASCII
           {"\x80\x80", r + r},             // lone continuation bytes
           {"\xC0\xAF", r + r},             // overlong
           {"\xED\xA0\x80", r + r + r},     // a surrogate
           {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
           {"\xFF", r},
       }) {
    EXPECT_EQ(rest::lossy_utf8(c.in), c.out);
  }
}

}  // namespace
