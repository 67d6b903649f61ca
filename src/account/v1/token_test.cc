/*
 * Checks which token answers are accepted and with what words the others are refused. The scoped
 * token tests start from one complete document and alter a key at a time, while the provider's
 * answers are short enough to be written out in place. Valid values are also sent through a round
 * trip, so reading and writing are held to the same keys.
 */
#include "account/v1/token.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace account::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// The grant carries just its two flags and the project has no deletion times, so this is close to
// the smallest body that reads.
Doc scoped_token() {
  return Doc::parse(R"({
    "expires_at": "2024-05-01T09:30:00Z",
    "expires_in": 3600,
    "grant": {"admin": false, "owner": true},
    "project": {
      "created_at": "2024-01-01T00:00:00Z", "created_by": "u", "description": "",
      "id": "0123abcd-89ab-cdef-0123-456789abcdef", "name": "Lab", "slug": "lab",
      "status": "active", "traits": [], "updated_at": "2024-05-01T00:00:00Z"
    },
    "token": "eyJ.scoped.token",
    "token_type": "Bearer"
  })");
}

TEST(ScopedTokenResponseBody, EveryMemberIsRequired) {
  auto t = read_ok<ScopedTokenResponseBody>(scoped_token());
  EXPECT_EQ(t.expires_in, 3600);
  EXPECT_EQ(t.project.name, "Lab");
  struct Case {
    const char* key;
    std::optional<Doc> value;  // nullopt: the key is left out
    std::string_view want;
  };
  // Reading checks shape, not sense: an expiry in the past, a lifetime of -5 and an empty token
  // all pass. 3600.0 fails although it is a whole number, because it is written as floating point.
  const Case cases[] = {
      {"expires_in", Doc(-5), "ok"},
      {"expires_in", Doc(0), "ok"},
      {"expires_in", Doc(3600.0), "invalid type: floating point `3600.0`, expected i64"},
      {"token_type", std::nullopt, "missing field `token_type`"},
      {"expires_at", std::nullopt, "missing field `expires_at`"},
      {"expires_at", Doc("2020-01-01T00:00:00Z"), "ok"},
      {"token", Doc(""), "ok"},
  };
  for (const auto& c : cases) {
    Doc doc = scoped_token();
    // Presence of the optional decides between setting and erasing the key, so an empty string is
    // still set.
    if (c.value) {
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(outcome<ScopedTokenResponseBody>(doc), c.want) << c.key;
  }
  // With two keys gone, a single error comes back, for the field that `describe` lists first.
  Doc two_missing = scoped_token();
  two_missing.erase("expires_at");
  two_missing.erase("grant");
  EXPECT_EQ(outcome<ScopedTokenResponseBody>(two_missing), "missing field `expires_at`");
  // An incomplete nested project refuses the whole answer, and the message gives the inner field
  // without its parent.
  Doc stale_project = scoped_token();
  stale_project["project"].erase("updated_at");
  EXPECT_EQ(outcome<ScopedTokenResponseBody>(stale_project), "missing field `updated_at`");
  expect_round_trip(t);
}

TEST(TokenResponse, ReadsTheMembersThisClientUses) {
  // The two adjacent raw literals join into one document. Its keys beyond the listed members, such
  // as `scope`, are skipped without an error.
  auto t = read_ok<TokenResponse>(
      R"({"access_token":"at","expires_in":300,"refresh_expires_in":1800,"token_type":"Bearer",)"
      R"("id_token":"x.y.z","not-before-policy":0,"session_state":"s","scope":"openid"})");
  EXPECT_EQ(t.access_token, "at");
  EXPECT_EQ(t.expires_in, 300u);
  EXPECT_FALSE(t.refresh_token);
  struct Case {
    std::string_view doc, want;
  };
  // -1 is an integer out of range and gives "invalid value", whereas 1.5 is the wrong kind and
  // gives "invalid type". 18446744073709551615 is 2^64 - 1, the largest u64, and still fits. The
  // row with `\xFF` is an ordinary literal because a raw one would keep the escape as text; that
  // byte never occurs in valid UTF-8. A repeated key is an error, so neither value wins silently.
  for (auto c : {
           Case{R"({"access_token":"at","expires_in":-1})",
                "invalid value: integer `-1`, expected u64"},
           Case{R"({"access_token":"at","expires_in":18446744073709551615,"refresh_token":null})", "ok"},
           Case{R"({"access_token":"at","expires_in":1.5})",
                "invalid type: floating point `1.5`, expected u64"},
           Case{R"({"expires_in":1})", "missing field `access_token`"},
           Case{"{\"access_token\":\"a\xFF\",\"expires_in\":1}", "invalid UTF-8 in string"},
           Case{R"({"access_token":"a","access_token":"b","expires_in":1})",
                "duplicate field `access_token`"},
       }) {
    EXPECT_EQ(outcome<TokenResponse>(c.doc), c.want) << c.doc;
  }
  expect_round_trip(TokenResponse{"at", 60, "rt"});
}

TEST(TokenErrorResponse, OnlyTheCodeIsRequired) {
  auto e = read_ok<TokenErrorResponse>(R"({"error":"invalid_grant"})");
  EXPECT_EQ(e.error, "invalid_grant");
  EXPECT_FALSE(e.error_description);
  // Compares the optional itself with the text, so an empty optional would fail the check instead
  // of being dereferenced.
  EXPECT_EQ(read_ok<TokenErrorResponse>(
                R"({"error":"invalid_client","error_description":"Invalid client credentials"})")
                .error_description,
            "Invalid client credentials");
  EXPECT_EQ(outcome<TokenErrorResponse>(R"({"error_description":"x"})"), "missing field `error`");
  expect_round_trip(TokenErrorResponse{"e", "d"});
}

}  // namespace
}  // namespace account::v1
