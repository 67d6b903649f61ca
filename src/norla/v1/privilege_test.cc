/*
 * Checks the reading and writing of privilege requests, starting from one pending request that
 * leaves out the optional members. Tests edit a copy of that document and compare the outcome with
 * "ok" or an exact error text. Lists are then built from the same document, to show that an error
 * inside an item refuses the page around it.
 */
#include "norla/v1/privilege.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace norla::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// An empty remote_host is deliberate data: a required string must be present but may be empty.
Doc request() {
  return Doc::parse(R"({
    "command_line": "sudo apt upgrade",
    "created_at": "2024-05-01T08:30:00Z",
    "expires_at": "2024-05-01T08:35:00Z",
    "id": "00112233-4455-6677-8899-aabbccddeeff",
    "machine_id": "ffeeddcc-bbaa-9988-7766-554433221100",
    "pam_service": "sudo",
    "remote_host": "",
    "state": "pending",
    "tty": "/dev/pts/0",
    "username": "lin"
  })");
}

TEST(PrivilegeRequestResource, PendingRecordHasNoDecision) {
  auto r = read_ok<PrivilegeRequestResource>(request());
  EXPECT_EQ(r.state, PrivilegeRequestState::pending);
  EXPECT_FALSE(r.decided_at || r.decided_by || r.reason || r.session_id);
  Doc nulls = request();
  // Sets the optional keys to null and expects a record equal to the one read without them, so the
  // reader keeps no trace of which form was sent.
  for (auto key : {"decided_at", "decided_by", "reason", "session_id"}) nulls[key] = nullptr;
  EXPECT_EQ(read_ok<PrivilegeRequestResource>(nulls), r);
}

TEST(PrivilegeRequestResource, MembersFollowTheirKinds) {
  struct Case {
    const char* key;
    std::optional<Doc> value;  // nullopt: the key is left out
    std::string_view want;
  };
  // The same text "s-42" appears twice: it passes as session_id, which is a plain string, and
  // fails as machine_id, which must parse as a UUID. The unknown key "pid" is ignored, whatever
  // its value.
  const Case cases[] = {
      {"state", Doc("Pending"),
       "unknown variant `Pending`, expected one of `pending`, `approved`, `denied`, `expired`, "
       "`cancelled`"},
      {"state", Doc("cancelled"), "ok"},
      {"decided_by", Doc("automatic_review"), "ok"},
      {"decided_by", Doc("system"),
       "unknown variant `system`, expected one of `user`, `always_approve`, `automatic_review`"},
      {"session_id", Doc("s-42"), "ok"},
      {"machine_id", Doc("s-42"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {"tty", std::nullopt, "missing field `tty`"},
      {"tty", Doc(""), "ok"},
      {"pid", Doc(4242), "ok"},
      {"decided_at", Doc("yesterday"), "invalid date-time: expected four digits of year"},
  };
  for (const auto& c : cases) {
    Doc doc = request();
    if (c.value) {
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(outcome<PrivilegeRequestResource>(doc), c.want) << c.key;
  }
  Doc missing = request();
  // The keys are erased in the opposite order to their declaration. The error still names
  // command_line, the first member described, so the report does not depend on the document.
  missing.erase("username");
  missing.erase("command_line");
  EXPECT_EQ(outcome<PrivilegeRequestResource>(missing), "missing field `command_line`");
}

TEST(PrivilegeRequestList, PageIntegersAndItems) {
  Doc page = {{"items", {request(), request()}}, {"page", -1}, {"page_size", 100}, {"total_count", 2}};
  EXPECT_EQ(read_ok<PrivilegeRequestList>(page).page, -1);
  Doc fraction = page;
  // A number with a fraction is refused for an integer member rather than rounded to 1 or 2.
  fraction["total_count"] = 1.5;
  EXPECT_EQ(outcome<PrivilegeRequestList>(fraction),
            "invalid type: floating point `1.5`, expected i64");
  Doc bad_item = page;
  // Only the second item is damaged. The error text is the item's own and carries no index or path
  // to show where it arose.
  bad_item["items"][1].erase("state");
  EXPECT_EQ(outcome<PrivilegeRequestList>(bad_item), "missing field `state`");
  EXPECT_EQ(outcome<PrivilegeRequestList>(R"([[],1,100])"),
            "invalid length 3, expected struct PrivilegeRequestList with 4 elements");
}

TEST(ReasonBody, WritesTheReasonOnlyWhenGiven) {
  EXPECT_EQ(json::to_json(ReasonBody{}), "{}");
  EXPECT_EQ(json::to_json(ReasonBody{"不需要"}), R"({"reason":"不需要"})");
}

TEST(PrivilegeResources, RoundTrip) {
  auto r = read_ok<PrivilegeRequestResource>(request());
  r.state = PrivilegeRequestState::approved;
  // 1714552300 is 2024-05-01T08:31:40Z, which falls between the request's created_at and its
  // expires_at.
  r.decided_at = base::Timestamp{1714552300, 0};
  r.decided_by = PrivilegeDecider::always_approve;
  r.reason = "ok";
  r.session_id = "s-1";
  expect_round_trip(r);
  // After the items come page 1, page_size 100 and total_count 2, in member order.
  expect_round_trip(PrivilegeRequestList{{r, r}, 1, 100, 2});
  expect_round_trip(ReasonBody{"why"});
  EXPECT_EQ(json::name_of(PrivilegeRequestState::pending), "pending");
}

}  // namespace
}  // namespace norla::v1
