/*
 * Checks both token answer readers on literal bodies, covering the values they take and the text
 * they give on refusal. The success cases pin down that unlisted keys are skipped at any nesting
 * and that null counts as absent for an optional field. The refusal cases run from a table of
 * bodies and expected messages, and a separate test covers NUL bytes for both readers.
 */
#include "desktop/signin/oidc/token_answer.h"

#include <gtest/gtest.h>

namespace desktop_signin {
namespace {

TEST(TokenResponseReader, ReadsTheKnownKeysAndSkipsTheRest) {
  // The unlisted "x" nests an object, an array and a null, so the reader must find its way back to
  // the top level before "expires_in". The space after the closing brace must be accepted.
  auto r = read_token_response(
      R"({"token_type":"Bearer","access_token":"at","scope":"openid","x":{"a":[1,{"b":null}]},"expires_in":300,"refresh_token":"rt","id_token":"j"} )");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->expires_in, 300u);
  EXPECT_EQ(r->refresh_token, "rt");

  // Zero is a valid lifetime to the reader; it checks the kind of the number, not its sense.
  auto no_refresh = read_token_response(R"({"access_token":"at","expires_in":0,"refresh_token":null})");
  ASSERT_TRUE(no_refresh.has_value()) << no_refresh.error();
  EXPECT_EQ(no_refresh->refresh_token, std::nullopt);
  // The largest u64 must come through exactly; one more would reach the reader as floating point.
  auto big = read_token_response(R"({"access_token":"at","expires_in":18446744073709551615})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->expires_in, 18446744073709551615u);
}

TEST(TokenResponseReader, RefusesFaultyAnswers) {
  // Each body is paired with text its message must contain. Note that a null still counts as the
  // first use of a key, that 3600.0 is refused though it is a whole number, and that an error body
  // is not taken for a token answer.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"expires_in":1})", "missing field `access_token`"},
      {R"({"access_token":"a"})", "missing field `expires_in`"},
      {R"({"access_token":"a","expires_in":1,"access_token":"b"})", "duplicate field `access_token`"},
      {R"({"access_token":"a","expires_in":1,"refresh_token":null,"refresh_token":"r"})",
       "duplicate field `refresh_token`"},
      {R"({"access_token":"a","expires_in":-1})", "invalid value: integer `-1`, expected u64 for `expires_in`"},
      {R"({"access_token":"a","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64 for `expires_in`"},
      {R"({"access_token":"a","expires_in":3600.0})", "floating point `3600.0`"},
      {R"({"access_token":"a","expires_in":"3600"})", "invalid type: string, expected u64 for `expires_in`"},
      {R"({"access_token":null,"expires_in":1})", "invalid type: null, expected a string for `access_token`"},
      {R"({"access_token":["a"],"expires_in":1})", "invalid type: sequence"},
      {R"({"access_token":"a","expires_in":1,"refresh_token":5})", "expected a string for `refresh_token`"},
      {R"([{"access_token":"a","expires_in":1}])", "invalid type: sequence, expected a JSON object"},
      {R"("text")", "expected a JSON object"},
      {R"({"access_token":"a","expires_in":1} x)", "parse error"},
      {R"({"access_token":"a","expires_in":1)", "parse error"},
      {"", "parse error"},
      {R"({"error":"invalid_grant"})", "missing field `access_token`"},
  };
  for (const auto& [body, text] : cases) {
    auto r = read_token_response(body);
    ASSERT_FALSE(r.has_value()) << body;
    // Looks for a part of the message, since the parser's own texts carry more detail than "parse
    // error".
    EXPECT_NE(r.error().find(text), std::string::npos) << body << " gave " << r.error();
  }
}

// The JSON library stops at a NUL byte as at the end of the input.
TEST(TokenAnswerReaders, RefuseANulByteAndWhatFollowsIt) {
  using namespace std::string_literals;
  // Satisfies both readers, as each ignores the other's keys, so the refusals below can come only
  // from the NUL byte.
  const std::string ok = R"({"access_token":"a","expires_in":1,"error":"e"})";
  ASSERT_TRUE(read_token_response(ok));
  // The `s` suffix keeps the NUL and what follows; as plain literals these would end at it and add
  // nothing.
  for (const std::string& body : {ok + "\0"s, ok + "\0junk"s, "\0"s}) {
    auto r = read_token_response(body);
    ASSERT_FALSE(r.has_value());
    // The position counts from 0: 47, the length of `ok`, for the first two bodies and 0 for the
    // last.
    EXPECT_EQ(r.error(), "parse error at byte " + std::to_string(body.find('\0')) + ": a NUL byte is not JSON");
    EXPECT_FALSE(read_token_error_response(body).has_value());
  }
}

TEST(TokenErrorReader, ReadsTheCodeAndDescription) {
  auto r = read_token_error_response(R"({"error":"invalid_client","error_description":"no such client","x":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, "invalid_client");
  EXPECT_EQ(r->error_description, "no such client");
  // Also shows that the keys may come in either order.
  auto bare = read_token_error_response(R"({"error_description":null,"error":"e"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->error_description, std::nullopt);
  // A description alone is not enough, a numeric code is not converted to text, and a body that is
  // not JSON fails instead of giving an empty error.
  EXPECT_FALSE(read_token_error_response(R"({"error_description":"d"})").has_value());
  EXPECT_FALSE(read_token_error_response(R"({"error":1})").has_value());
  EXPECT_FALSE(read_token_error_response("<html>503</html>").has_value());
}

}  // namespace
}  // namespace desktop_signin
