/*
 * Checks the date-time reader and writer against each other and against fixed numbers. One table
 * pairs accepted texts with their normal form and reads that form back, and another pairs refused
 * texts with the exact message. Two further tests pin the stored seconds and nanoseconds, which
 * the round trips alone would not, since a matching error in both directions could cancel out.
 */
#include "base/timestamp.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Timestamp, ReadsOffsetsAndRelaxedFormsAsUtcInstants) {
  struct Case {
    std::string_view text, utc;
  };
  // The rows cover each spelling of the offset, white space around the parts, a fraction cut after
  // nine digits, leap seconds, and the first and last years that four digits can write.
  for (auto c : {
           Case{"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
           Case{"2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z"},
           Case{"2024-02-29T23:59:59.5Z", "2024-02-29T23:59:59.5Z"},
           Case{"2024-03-01 07:59:59.5+08:00", "2024-02-29T23:59:59.5Z"},
           Case{"2024-05-01 16:30:00.123456789+08:00", "2024-05-01T08:30:00.123456789Z"},
           Case{"2024-05-01t08:30:00utc", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01T08:30:00UtC", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01T08:30:00z", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01T08:30:00.123456789123Z", "2024-05-01T08:30:00.123456789Z"},
           Case{"2024-05-01T08:30:00.1Z", "2024-05-01T08:30:00.1Z"},
           Case{"2024-05-01T03:00:00-05:30", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01T03:00:00\xE2\x88\x92" "05:30", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01T16:30:00+0800", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01T16:30:00+08 00", "2024-05-01T08:30:00Z"},
           Case{" 2024 - 05 - 01 T 16 : 30 : 00 +08:00 ", "2024-05-01T08:30:00Z"},
           Case{"2024-05-01\t16:30:00 +08:00", "2024-05-01T08:30:00Z"},
           Case{"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00Z"},
           Case{"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
           Case{"2017-01-01T07:59:60.25+08:00", "2016-12-31T23:59:60.25Z"},
           Case{"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
           Case{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
           Case{"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
           // Offsets can carry an instant just past the years RFC 3339 writes.
           Case{"9999-12-31T23:00:00-05:00", "9999-12-31T04:01:00-23:59"},
           Case{"0000-01-01T00:30:00+01:00", "0000-01-01T23:29:00+23:59"},
       }) {
    auto t = parse_rfc3339(c.text);
    // An assertion and not an expectation, because the lines below dereference t; a failure here
    // therefore ends the test and skips the remaining rows.
    ASSERT_TRUE(t) << c.text << ": " << t.error().message;
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.text;
    // Reading the written form again must give the same seconds and nanos, so nothing is lost by
    // writing, even for the two rows that come out with an offset of 23:59.
    auto again = parse_rfc3339(format_rfc3339(*t));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(*again, *t) << c.text;
  }
}

TEST(Timestamp, LeapYearAndOffsetGiveOneInstant) {
  auto a = parse_rfc3339("2024-02-29T23:59:59.5Z");
  // Eight hours before 07:59:59.5 on 1 March is 23:59:59.5 on the day before, which is 29 February
  // only because 2024 is a leap year.
  auto b = parse_rfc3339("2024-03-01 07:59:59.5+08:00");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Day 19782 since 1970 times 86400, plus 86399 seconds for 23:59:59.
  EXPECT_EQ(a->seconds, 1709251199);
  EXPECT_EQ(a->nanos, 500000000u);
}

TEST(Timestamp, ALeapSecondIsHeldPastTheNanosecondRange) {
  auto t = parse_rfc3339("2016-12-31T23:59:60.5Z");
  ASSERT_TRUE(t);
  // One less than 1483228800, the first second of 2017.
  EXPECT_EQ(t->seconds, 1483228799);
  EXPECT_EQ(t->nanos, 1500000000u);
  auto next = parse_rfc3339("2017-01-01T00:00:00Z");
  ASSERT_TRUE(next);
  // Seconds are compared before nanos, so the leap second sorts before the new year although its
  // nanos exceed a full second.
  EXPECT_LT(*t, *next);
}

TEST(Timestamp, RefusesMalformedAndImpossibleTexts) {
  struct Case {
    std::string_view text, message;
  };
  // The first rows have the right shape but impossible values; 2100 is no leap year, being
  // divisible by 100 and not by 400. In the later rows the message names the first part that
  // fails: "12024" is read as the year 1202, and the 4 left over is not the expected `-`.
  for (auto c : {
           Case{"2023-02-29T00:00:00Z", "day out of range for the month"},
           Case{"2100-02-29T00:00:00Z", "day out of range for the month"},
           Case{"2024-04-31T00:00:00Z", "day out of range for the month"},
           Case{"2024-00-10T00:00:00Z", "month out of range"},
           Case{"2024-13-01T00:00:00Z", "month out of range"},
           Case{"2024-05-00T00:00:00Z", "day out of range for the month"},
           Case{"2024-05-01T24:00:00Z", "hour out of range"},
           Case{"2024-05-01T08:60:00Z", "minute out of range"},
           Case{"2024-05-01T08:30:61Z", "second out of range"},
           Case{"2024-05-01T08:30:00", "missing offset"},
           Case{"2024-05-01T08:30:00+08", "expected two digits of offset minutes"},
           Case{"2024-05-01T08:30:00+08:60", "offset minutes out of range"},
           Case{"2024-05-01T08:30:00+24:00", "offset hours out of range"},
           Case{"2024-05-01T08:30:00X", "invalid offset"},
           Case{"2024-05-01T08:30:00ZZ", "trailing characters"},
           Case{"2024-05-01T08:30:00.Z", "expected digits after `.`"},
           Case{"2024-05-01X08:30:00Z", "expected `T`, `t` or a space between the date and the time"},
           Case{"2024-5-01T08:30:00Z", "expected two digits of month"},
           Case{"24-05-01T08:30:00Z", "expected four digits of year"},
           Case{"12024-05-01T08:30:00Z", "expected `-` after the year"},
           Case{"2024-05-01T8:30:00Z", "expected two digits of hour"},
           Case{"2024-05-01T08:30Z", "expected `:` after the minute"},
           Case{"", "expected four digits of year"},
       }) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    // Compares the whole message, so rewording one in the reader means changing its row here.
    EXPECT_EQ(t.error().message, "invalid date-time: " + std::string(c.message)) << c.text;
  }
}

}  // namespace
}  // namespace base
