/*
 * Checks the writer's exact output bytes for texts, integers and booleans.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace json {
namespace {

// The writer gives up its buffer only as an rvalue, hence a fresh one for each text.
std::string written(std::string_view s) {
  Writer w;
  w.string(s);
  return std::move(w).take();
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string_view in, out;
  };
  // The case with a zero byte needs its explicit length of 4; 0x7f and the slash pass through
  // unescaped.
  for (auto c : {
           Case{"", R"("")"},
           Case{"tab\there \"q\" é/", R"("tab\there \"q\" é/")"},
           Case{"\\", R"("\\")"},
           Case{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           Case{std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           Case{"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
       }) {
    EXPECT_EQ(written(c.in), c.out);
  }
}

TEST(Writer, ReplacesBytesThatAreNotUtf8) {
  // Text from outside (a host name, say) may carry stray bytes; the body must
  // still be valid JSON.
  EXPECT_EQ(written("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(written("\xC3"), "\"\xEF\xBF\xBD\"");
  // An encoded surrogate is not valid UTF-8, and each of its three bytes is replaced separately.
  EXPECT_EQ(written("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// Both 64-bit limits must come out whole, with separators placed by the caller.
TEST(Writer, IntegersInDecimal) {
  Writer w;
  w.integer(INT64_MIN);
  w.raw(',');
  w.integer(-5);
  w.raw(',');
  w.unsigned_integer(UINT64_MAX);
  w.raw(',');
  w.boolean(false);
  EXPECT_EQ(std::move(w).take(), "-9223372036854775808,-5,18446744073709551615,false");
}

}  // namespace
}  // namespace json
