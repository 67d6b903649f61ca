/*
 * Checks the two ways of reading a service error body: the strict typed reading and the forgiving
 * summary. Each test hands literal bodies to a reader, then compares the decoded value or looks at
 * the failure. Refusals are mostly matched by a fragment of the description, so the wording around
 * it may change; only the position test fixes a whole message. The tests share no state.
 */
#include "rest/error_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using rest::read_error_body;
using rest::read_error_summary;
using ::testing::HasSubstr;

TEST(ErrorBody, ReadsTheRequiredMembersAlone) {
  auto e = read_error_body(R"({"error":{"code":5,"message":"session not found","status":"NOT_FOUND"}})");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  rest::ErrorStatus want;
  want.code = 5;
  want.message = "session not found";
  want.status = "NOT_FOUND";
  // Comparing the whole struct also checks that the optional members stay empty, since the
  // defaulted equality covers them.
  EXPECT_EQ(e->error, want);
}

TEST(ErrorBody, ReadsEveryMemberAndSkipsUnknownOnes) {
  // Unknown keys appear in the envelope, the status object and a violation. "status" comes before
  // "code" to show that key order is free, and the last violation uses the array form.
  auto e = read_error_body(R"( {
    "extra": {"deep": [[{"x": [1, 2, {"y": null}]}]]},
    "error": {
      "status": "INVALID_ARGUMENT", "code": -3, "message": "bad",
      "field_violations": [{"field": "a", "reason": "r"}, {"field": "b", "other": [1]}, ["c", null]],
      "metadata": {"sessionId": "s1", "a": "1", "Z": "2", "a": "3"},
      "reason": "BAD", "request_id": "req", "retry_delay": "anything", "unknown": {"k": []}
    }
  } )");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  const auto& s = e->error;
  EXPECT_EQ(s.code, -3);
  ASSERT_TRUE(s.field_violations.has_value());
  EXPECT_EQ(*s.field_violations,
            (std::vector<rest::FieldViolation>{{"a", "r"}, {"b", std::nullopt}, {"c", std::nullopt}}));
  ASSERT_TRUE(s.metadata.has_value());
  // Byte order of the names; a repeated name keeps its later value.
  std::vector<std::pair<std::string, std::string>> meta(s.metadata->begin(), s.metadata->end());
  // Upper case Z (0x5A) sorts before a (0x61), and "a" sent as 1 and then 3 ends as 3. The vector
  // makes the iteration order part of the check.
  EXPECT_EQ(meta, (std::vector<std::pair<std::string, std::string>>{{"Z", "2"}, {"a", "3"}, {"sessionId", "s1"}}));
  EXPECT_EQ(s.reason, "BAD");
  EXPECT_EQ(s.request_id, "req");
  EXPECT_EQ(s.retry_delay, "anything");
}

TEST(ErrorBody, OptionalMembersMayBeNullAndAnEmptyListIsAList) {
  auto nulls = read_error_body(
      R"({"error":{"code":1,"message":"m","status":"s","field_violations":null,"metadata":null,"reason":null}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_FALSE(nulls->error.field_violations.has_value());
  EXPECT_FALSE(nulls->error.metadata.has_value());
  EXPECT_FALSE(nulls->error.reason.has_value());

  auto empty = read_error_body(R"({"error":{"code":1,"message":"m","status":"s","field_violations":[],"metadata":{}}})");
  ASSERT_TRUE(empty.has_value());
  // An empty list gives an optional that holds an empty vector. A disengaged optional would
  // compare unequal, so null and empty stay distinct.
  EXPECT_EQ(empty->error.field_violations, std::vector<rest::FieldViolation>{});
  EXPECT_EQ(empty->error.metadata, rest::ErrorStatusMetadata{});
}

TEST(ErrorBody, ReadsTheArrayForms) {
  // The outer array is the envelope with its single element. The inner one has a place for each
  // member of ErrorStatus, so "m" in third place is the message and "2s" in seventh the retry
  // delay; null fills the place of an optional without a value.
  auto e = read_error_body(R"([[7, null, "m", {"k": "v"}, null, null, "2s", "S"]])");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ(e->error.code, 7);
  EXPECT_EQ(e->error.message, "m");
  EXPECT_EQ(e->error.metadata, (rest::ErrorStatusMetadata{{"k", "v"}}));
  EXPECT_EQ(e->error.retry_delay, "2s");
  EXPECT_EQ(e->error.status, "S");

  // Seven elements leave out the final status. Nine are refused below as well, though the extra
  // element is null.
  auto short_form = read_error_body(R"({"error":[7, null, "m", null, null, null, null]})");
  ASSERT_FALSE(short_form.has_value());
  EXPECT_THAT(short_form.error().description, HasSubstr("struct ErrorStatus with 8 elements"));
  EXPECT_FALSE(read_error_body(R"({"error":[7, null, "m", null, null, null, null, "S", null]})").has_value());
}

TEST(ErrorBody, MatchesKeysExactlyAfterDecodingEscapes) {
  EXPECT_TRUE(read_error_body(R"({"error":{"\u0063ode":1,"message":"m","status":"s"}})").has_value());
  auto cased = read_error_body(R"({"error":{"Code":1,"message":"m","status":"s"}})");
  ASSERT_FALSE(cased.has_value());
  EXPECT_THAT(cased.error().description, HasSubstr("missing field `code`"));
}

TEST(ErrorBody, RefusesWhatTheTypeDoesNotAllow) {
  const std::string ok_tail = R"(,"message":"m","status":"s"}})";
  struct Case {
    std::string body;
    std::string description;
  };
  // An empty description matches any text, so those cases check the refusal alone. 3.0 and 3e0 are
  // whole in value yet refused, because code takes integer notation only; 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds.
  std::vector<Case> cases = {
      {R"({"error":{"code":3.0)" + ok_tail, "floating point `3.0`"},
      {R"({"error":{"code":3e0)" + ok_tail, "floating point"},
      {R"({"error":{"code":"3")" + ok_tail, "string \"3\""},
      {R"({"error":{"code":9223372036854775808)" + ok_tail, "invalid value"},
      {R"({"error":{"code":null)" + ok_tail, "null"},
      {R"({"error":{"code":1,"status":"s"}})", "missing field `message`"},
      {R"({"error":{"message":"m"}})", "missing field `code`"},
      {R"({"error":{"code":1,"message":"a","message":"b","status":"s"}})", "duplicate field `message`"},
      {R"({"error":{"code":1,"message":"m","status":"s"},"error":null})", "duplicate field `error`"},
      {R"({"error":{"code":1,"metadata":{"n":5})" + ok_tail, "integer `5`"},
      {R"({"error":{"code":1,"metadata":[])" + ok_tail, "expected a map"},
      {R"({"error":{"code":1,"field_violations":[{"reason":"r"}])" + ok_tail, "missing field `field`"},
      {R"({"error":{"code":1,"field_violations":{})" + ok_tail, "expected a sequence"},
      {R"({"error":{"code":1,"field_violations":[null])" + ok_tail, "struct FieldViolation"},
      {R"({})", "missing field `error`"},
      {R"({"other":1})", "missing field `error`"},
      {R"("error")", "expected struct Error"},
      {R"(<html>bad gateway</html>)", ""},
      {R"({"error":{"code":1,"message":"m","status":"s"}} x)", "trailing characters"},
      {R"({"error":{"code":1,"message":"m","status":"s"}}{})", "trailing characters"},
      {R"({"error":{"code":1,"message":"m","status":"s",}})", "trailing comma"},
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {R"({"error":{"code":1,"message":"m")", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"{\"error\":{\"code\":1,\"message\":\"\xC3\",\"status\":\"s\"}}", ""},
  };
  // The JSON library stops at a NUL byte as at the end of the input.
  cases.push_back({std::string(R"({"error":{"code":1,"message":"m","status":"s"}})") + '\0' + "x", "a NUL byte"});
  // Built by count, because a string made from the literal "\0" would end at the NUL and repeat
  // the empty-body case.
  cases.push_back({std::string(1, '\0'), "a NUL byte"});
  for (const auto& c : cases) {
    auto r = read_error_body(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_THAT(r.error().description, HasSubstr(c.description)) << c.body;
  }
}

TEST(ErrorBody, CountsNestingEvenInSkippedValues) {
  auto nested = [](int levels) {
    return R"({"error":{"code":1,"message":"m","status":"s","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  // Two levels are the envelope and the status object.
  EXPECT_TRUE(read_error_body(nested(125)).has_value());
  // 126 arrays and the two objects make 128 levels, one over the limit, even though "x" is an
  // unknown key; 125 arrays reach exactly 127.
  auto deep = read_error_body(nested(126));
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().description, HasSubstr("recursion limit"));
}

TEST(ErrorBody, TellsWhereReadingStopped) {
  auto r = read_error_body("{\n  \"error\": {\"code\": true}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 2u);
  // On the second line, "true" fills columns 21 to 24, so the position is that of the last byte of
  // the refused value.
  EXPECT_EQ(r.error().column, 24u);
  EXPECT_EQ(r.error().text(), "invalid type: boolean `true`, expected i64 at line 2 column 24");
}

TEST(ErrorSummary, ReadsOnlyWhatAServiceErrorKeeps) {
  // The wrong types of code, status, request_id and field_violations would fail the typed reading;
  // here those members are skipped unread. The absent message becomes an empty string.
  auto s = read_error_summary(
      R"({"error":{"code":"not a number","status":[],"request_id":7,"field_violations":{"x":1},
          "reason":"R","metadata":{"sessionId":"s"}},"other":true})");
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->message, "");
  EXPECT_EQ(s->reason, "R");
  EXPECT_EQ(s->metadata, (rest::ErrorStatusMetadata{{"sessionId", "s"}}));

  auto nulls = read_error_summary(R"({"error":{"message":"m","reason":null,"retry_delay":null}})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->message, "m");
  EXPECT_FALSE(nulls->reason.has_value());
  EXPECT_FALSE(nulls->retry_delay.has_value());
  EXPECT_TRUE(nulls->metadata.empty());

  // The array form of the status object would satisfy the typed reading but fails here, where only
  // objects count. The last body is an ordinary literal because \xFF must become a real byte, one
  // that UTF-8 never uses.
  for (const char* bad : {
           R"({"error":{"message":null}})",
           R"({"error":{"message":1}})",
           R"({"error":{"reason":1}})",
           R"({"error":{"retry_delay":1.5}})",
           R"({"error":{"metadata":null}})",
           R"({"error":{"metadata":{"a":null}}})",
           R"({"error":{"message":"a","message":"b"}})",
           R"({"error":null})",
           R"({"error":[1,null,"m",null,null,null,null,"s"]})",
           R"([{"message":"m"}])",
           R"({"errors":{}})",
           "{\"error\":{\"message\":\"\xFF\"}}",
       }) {
    EXPECT_FALSE(read_error_summary(bad).has_value()) << bad;
  }
}

}  // namespace
