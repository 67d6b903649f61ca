/*
 * Pins down how AccountResource is read from JSON and written back. The account() fixture gives a
 * small valid document; the tests change one part of it and compare the outcome, either "ok" or
 * the exact error text. Changing a wire name, the field order or the wording of a codec error
 * therefore shows up here.
 */
#include "account/v1/account.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace account::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// Has the six required members plus a null country, so that one optional is present but empty
// while the other three are absent.
Doc account() {
  return Doc::parse(R"({
    "created_at": "2024-05-01T08:00:00+08:00",
    "email": "lin@example.com",
    "first_name": "Lin",
    "id": "user-1",
    "last_name": "Wei",
    "status": "ACTIVE",
    "country": null
  })");
}

TEST(AccountResource, ReadsWithOnlyTheRequiredMembers) {
  auto a = read_ok<AccountResource>(account());
  EXPECT_EQ(a.id, "user-1");
  EXPECT_EQ(a.status, AccountStatus::active);
  // The offset is applied on reading: 08:00 at +08:00 is midnight UTC.
  EXPECT_EQ(base::format_rfc3339(a.created_at), "2024-05-01T00:00:00Z");
  // A null country and the absent optionals read alike.
  EXPECT_FALSE(a.country || a.locale || a.email_verified_at || a.pending_agreements);
}

TEST(AccountResource, MembersFollowTheirKinds) {
  struct Case {
    const char* key;
    std::optional<Doc> value;  // nullopt: the key is left out
    std::string_view want;
  };
  // Each case changes one key of a fresh fixture. Variant names are case-sensitive, a variant may
  // also be written as an object with a null value, and an unknown key such as "extra" is
  // accepted.
  const Case cases[] = {
      {"email", std::nullopt, "missing field `email`"},
      {"status", Doc("active"),
       "unknown variant `active`, expected one of `ACTIVE`, `SUSPENDED`, `BANNED`, `DELETING`"},
      {"status", Doc::parse(R"({"BANNED":null})"), "ok"},
      {"status", Doc::parse(R"({"BANNED":1})"), "invalid type: integer `1`, expected null"},
      {"status", Doc(3), "invalid type: integer `3`, expected enum AccountStatus"},
      {"pending_agreements", Doc::array(), "ok"},
      {"pending_agreements", Doc(nullptr), "ok"},
      {"pending_agreements",
       Doc::parse(R"([{"effective_at":"2024-06-01T00:00:00Z","type":"DPA","url":"u","version":"3"}])"),
       "ok"},
      {"pending_agreements",
       Doc::parse(R"([{"effective_at":"2024-06-01T00:00:00Z","type":"dpa","url":"u","version":"3"}])"),
       "unknown variant `dpa`, expected one of `TERMS`, `PRIVACY`, `DPA`"},
      {"email_verified_at", Doc("2024-05-01T08:00:00"), "invalid date-time: missing offset"},
      {"extra", Doc::parse(R"({"a":[1,{"b":[]}]})"), "ok"},
  };
  for (const auto& c : cases) {
    Doc doc = account();
    if (c.value) {
      // Replaces the key if the fixture has it and adds it otherwise.
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(outcome<AccountResource>(doc), c.want) << c.key;
  }
  // With two members missing, the one described first is reported: email comes before id.
  Doc both = account();
  both.erase("email");
  both.erase("id");
  EXPECT_EQ(outcome<AccountResource>(both), "missing field `email`");
  std::string twice = account().dump();  // "country" is already null in the fixture
  // Inserted just before the closing brace. The text is edited directly because a parsed document
  // may not keep a repeated key. The second country is an error even though the first is null.
  twice.insert(twice.size() - 1, R"(,"country":"CN")");
  EXPECT_EQ(outcome<AccountResource>(twice), "duplicate field `country`");
  EXPECT_EQ(outcome<AccountResource>(account().dump() + "x"), "trailing characters");
  std::string bad_extra = account().dump();
  // The value of an unknown key is ignored but still has to be well-formed JSON.
  bad_extra.insert(bad_extra.size() - 1, R"(,"extra":[1,])");
  EXPECT_EQ(outcome<AccountResource>(bad_extra), "trailing comma");
}

TEST(AccountResource, ArrayAndObjectFormsReadTheSame) {
  const auto object = read_ok<AccountResource>(
      R"({"created_at":"2024-05-01T08:00:00+08:00","email":"e","first_name":"f","id":"i","last_name":"l",)"
      R"("pending_agreements":[{"effective_at":"2024-06-01T00:00:00Z","type":{"DPA":null},"url":"u","version":"3"}],)"
      R"("status":"BANNED"})");
  // The ten elements follow the field order in `describe`, with null standing for an absent
  // optional. The nested agreement is an array too, in the order effective_at, type, url, version.
  const auto array = read_ok<AccountResource>(
      R"([null,"2024-05-01T08:00:00+08:00","e",null,"f","i","l",null,[["2024-06-01T00:00:00Z",{"DPA":null},"u","3"]],)"
      R"("BANNED"])");
  EXPECT_EQ(array, object);
  EXPECT_EQ(array.pending_agreements->at(0).type, AgreementType::dpa);
  EXPECT_EQ(outcome<AccountResource>(R"([null,"2024-05-01T00:00:00Z","e"])"),
            "invalid length 3, expected struct AccountResource with 10 elements");
}

TEST(AccountResource, RoundTrip) {
  auto a = read_ok<AccountResource>(account());
  a.country = "CN";
  // The second member is nonzero so that a round trip that dropped it would fail the comparison.
  a.email_verified_at = base::Timestamp{1714521600, 1};
  a.locale = "zh-CN";
  a.pending_agreements = std::vector<AgreementResource>{
      {base::Timestamp{1717200000, 0}, AgreementType::privacy, "https://example.com/p", "2"}};
  // Each status is written and read once, which covers every wire name in the enumeration.
  for (auto s : {AccountStatus::active, AccountStatus::suspended, AccountStatus::banned,
                 AccountStatus::deleting}) {
    a.status = s;
    expect_round_trip(a);
  }
}

}  // namespace
}  // namespace account::v1
