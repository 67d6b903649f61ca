/*
 * Pins down what reading a JSON text yields: success, or one exact failure message with its line
 * and column. Typed cases go through from_json, which reads the whole body as one type, while the
 * cases for unknown values drive a Reader directly with skip_value and then finish. Both paths are
 * reduced to a plain string, so each test is a table of texts and wanted outcomes. A change to any
 * wording or to the byte at which a fault is placed shows up here as a mismatch.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/codec.h"

namespace json {
namespace {

// The outcome of reading `doc` as a whole body of type T: "ok" or the
// failure's full message.
template <typename T>
std::string outcome(std::string_view doc) {
  // Only success or the message survives, not the value read, so tests that care about the value
  // call from_json themselves.
  auto r = from_json<T>(doc);
  return r ? "ok" : r.error().message();
}

// Reading an unknown value: syntax checked, nothing kept.
std::string skip_outcome(std::string_view doc) {
  // The order matters: finish runs only once the value was skipped, and take_error moves the error
  // out of an optional, so it may be called only after a failure. A false result from either call
  // guarantees that one was recorded.
  Reader r(doc);
  if (r.skip_value() && r.finish()) return "ok";
  return r.take_error().message();
}

// Both views point at string literals, which outlive the loops. A literal converted this way ends
// at its first zero byte.
struct Case {
  std::string_view doc;
  std::string_view want;
};

TEST(Reader, WholeBodyRules) {
  for (auto c : {
           Case{"  \r\n\t\"a\" \n", "ok"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
           Case{"   \n  ", "EOF while parsing a value at line 2 column 2"},
           Case{"\"a\" \"b\"", "trailing characters at line 1 column 5"},
           Case{"\"a\"x", "trailing characters at line 1 column 4"},
           Case{"\"a\"\n\n  ,", "trailing characters at line 3 column 3"},
           Case{"\xEF\xBB\xBF\"a\"", "expected value at line 1 column 1"},
       }) {
    EXPECT_EQ(outcome<std::string>(c.doc), c.want) << c.doc;
  }
}

// The first table checks decoded values, the second the fault and its place for text that must be
// refused.
TEST(Reader, StringsDecodeEscapesAndRefuseMalformedText) {
  struct StringCase {
    std::string_view doc, value;
  };
  for (auto c : {
           StringCase{R"("")", ""},
           StringCase{R"("plain")", "plain"},
           StringCase{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
           StringCase{R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD"},
           StringCase{R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
           StringCase{R"("a\u0000b")", std::string_view("a\0b", 3)},
           StringCase{"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
       }) {
    auto r = from_json<std::string>(c.doc);
    // An assertion that stops the test is needed here, because the next line dereferences the
    // result.
    ASSERT_TRUE(r) << c.doc << ": " << r.error().message();
    EXPECT_EQ(*r, c.value);
  }
  for (auto c : {
           Case{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
           Case{R"("a\qb")", "invalid escape at line 1 column 4"},
           Case{R"("\u12G4")", "invalid escape at line 1 column 6"},
           Case{R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 8"},
           Case{R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 8"},
           Case{R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
           Case{R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 7"},
           Case{"\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3"},
           Case{"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},
           Case{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
           Case{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
           Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
           Case{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
       }) {
    EXPECT_EQ(outcome<std::string>(c.doc), c.want) << c.doc;
  }
}

TEST(Reader, IntegersAreExactAndRanged) {
  // One text with its outcome when read as a signed and as an unsigned integer.
  struct IntCase {
    std::string_view doc;
    std::string_view i64, u64;
  };
  // An integer that fits 64 bits but not the requested type is an invalid value, while one that
  // fits neither type is reported as a floating point number. So 18446744073709551615 is out of
  // range for i64 only, and one more makes it a wrong type for both. A fraction or exponent is
  // refused even when the number is whole, as in 3.0 and 3e0.
  for (auto c : {
           IntCase{"3", "ok", "ok"},
           IntCase{"-0", "ok", "ok"},
           IntCase{"9223372036854775807", "ok", "ok"},
           IntCase{"-9223372036854775808", "ok",
                   "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
           IntCase{"9223372036854775808",
                   "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
                   "ok"},
           IntCase{"18446744073709551615",
                   "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20",
                   "ok"},
           IntCase{"18446744073709551616",
                   "invalid type: floating point `18446744073709551616`, expected i64 at line 1 column 20",
                   "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 20"},
           IntCase{"-9223372036854775809",
                   "invalid type: floating point `-9223372036854775809`, expected i64 at line 1 column 20",
                   "invalid type: floating point `-9223372036854775809`, expected u64 at line 1 column 20"},
           IntCase{"-1", "ok", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
           IntCase{"3.0", "invalid type: floating point `3.0`, expected i64 at line 1 column 3",
                   "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
           IntCase{"3e0", "invalid type: floating point `3e0`, expected i64 at line 1 column 3",
                   "invalid type: floating point `3e0`, expected u64 at line 1 column 3"},
           IntCase{"\"3\"", "invalid type: string \"3\", expected i64 at line 1 column 3",
                   "invalid type: string \"3\", expected u64 at line 1 column 3"},
           IntCase{"null", "invalid type: null, expected i64 at line 1 column 4",
                   "invalid type: null, expected u64 at line 1 column 4"},
           IntCase{"01", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
           IntCase{"-", "EOF while parsing a value at line 1 column 1",
                   "EOF while parsing a value at line 1 column 1"},
           IntCase{"-x", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
           IntCase{"1.", "EOF while parsing a value at line 1 column 2",
                   "EOF while parsing a value at line 1 column 2"},
           IntCase{"1.e5", "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
           IntCase{"1e+", "EOF while parsing a value at line 1 column 3",
                   "EOF while parsing a value at line 1 column 3"},
       }) {
    EXPECT_EQ(outcome<std::int64_t>(c.doc), c.i64) << c.doc;
    EXPECT_EQ(outcome<std::uint64_t>(c.doc), c.u64) << c.doc;
  }
  // The table shows only that the limits are accepted, so the values themselves are compared here.
  EXPECT_EQ(*from_json<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*from_json<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(Reader, LiteralsAndWrongTypesNameWhatWasFound) {
  // A misspelt literal fails at its first wrong letter, column 3 for trve. A wrong type is placed
  // at the last byte of a scalar, column 4 for null, but at the opening bracket of an array or
  // object, whose contents are not read.
  for (auto c : {
           Case{"true", "ok"},
           Case{"tru", "EOF while parsing a value at line 1 column 3"},
           Case{"trve", "invalid literal at line 1 column 3"},
           Case{"nul", "EOF while parsing a value at line 1 column 3"},
           Case{"nulL", "invalid literal at line 1 column 4"},
           Case{"null", "invalid type: null, expected a boolean at line 1 column 4"},
           Case{"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
           Case{"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
           Case{"{\"a\":1}", "invalid type: map, expected a boolean at line 1 column 1"},
           Case{" [true]", "invalid type: sequence, expected a boolean at line 1 column 2"},
           Case{"yes", "expected value at line 1 column 1"},
       }) {
    EXPECT_EQ(outcome<bool>(c.doc), c.want) << c.doc;
  }
  EXPECT_EQ(outcome<std::string>("false"),
            "invalid type: boolean `false`, expected a string at line 1 column 5");
  // A long text is quoted only in part.
  std::string long_text = "\"" + std::string(300, 'x') + "\"";
  // The quoted part stops after 100 characters, yet the column still counts the whole text: 300
  // letters and two quotes make 302.
  EXPECT_EQ(outcome<bool>(long_text), "invalid type: string \"" + std::string(100, 'x') +
                                          "...\", expected a boolean at line 1 column 302");
}

TEST(Reader, SkipsAnyWellFormedValueAndChecksItsSyntax) {
  // After a comma the reader looks for a closing bracket first, so that case is named a trailing
  // comma, while a second comma falls through to the check for a key. A text that ends right after
  // the colon lacks a value, not the rest of the object, and its message says so.
  for (auto c : {
           Case{R"({"a":[1,-2.5e3,{"b":null,"c":[true,false]}],"d":"\u00e9","e":{}})", "ok"},
           Case{"[]", "ok"},
           Case{"[1,]", "trailing comma at line 1 column 4"},
           Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
           Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
           Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
           Case{"{a:1}", "key must be a string at line 1 column 2"},
           Case{"{1:1}", "key must be a string at line 1 column 2"},
           Case{"{\"a\":1,,}", "key must be a string at line 1 column 8"},
           Case{"[,1]", "expected value at line 1 column 2"},
           Case{"[1", "EOF while parsing an array at line 1 column 2"},
           Case{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
           Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
           Case{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
           Case{"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
       }) {
    EXPECT_EQ(skip_outcome(c.doc), c.want) << c.doc;
  }
}

// The limit counts open containers, so 127 levels pass and the 128th opening bracket is the one
// that fails.
TEST(Reader, NestingStopsAt127Levels) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(skip_outcome(nested(127)), "ok");
  EXPECT_EQ(skip_outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Each level opens with five characters, so the 128th brace stands at 127 * 5 + 1 = 636. The
  // closing braces are never reached.
  EXPECT_EQ(skip_outcome(objects + "1" + std::string(128, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  // A bracket bomb fails quickly at the limit instead of recursing deeper.
  EXPECT_EQ(skip_outcome(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace json
