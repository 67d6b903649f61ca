/*
 * Checks the JSON forms of the ticket request and the ticket: what is read, the exact error texts
 * for bad documents, and that values survive being written and read again.
 */
#include "eventbus/v1/ticket.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace eventbus::v1 {
namespace {

using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

TEST(RealtimeTicket, ReadsTicketTopicsAndExpiry) {
  // The extra "id" member must be ignored, not rejected.
  auto t = read_ok<RealtimeTicket>(
      R"({"expires_at":"2024-05-01T08:35:00+08:00","ticket":"tk","topics":["p.1","p.2"],"id":"x"})");
  EXPECT_EQ(t.ticket, "tk");
  EXPECT_EQ(t.topics, (std::vector<std::string>{"p.1", "p.2"}));
  // 08:35 at +08:00 is 00:35 UTC, so the offset is applied and not merely dropped.
  EXPECT_EQ(base::format_rfc3339(t.expires_at), "2024-05-01T00:35:00Z");
  struct Case {
    std::string_view doc, want;
  };
  // An empty topic list is valid but a missing one is not. With two fields missing, the first
  // declared is named. An array is read by position and so needs all three elements.
  for (auto c : {
           Case{R"({"expires_at":"2024-05-01T08:35:00Z","ticket":"tk","topics":[]})", "ok"},
           Case{R"({"expires_at":"2024-05-01T08:35:00Z","ticket":"tk","topics":[null]})",
                "invalid type: null, expected a string"},
           Case{R"({"expires_at":"2024-05-01T08:35:00Z","ticket":"tk"})", "missing field `topics`"},
           Case{R"({"ticket":"tk"})", "missing field `expires_at`"},
           Case{R"(["2024-05-01T08:35:00Z","tk"])",
                "invalid length 2, expected struct RealtimeTicket with 3 elements"},
       }) {
    EXPECT_EQ(outcome<RealtimeTicket>(c.doc), c.want) << c.doc;
  }
  expect_round_trip(t);
}

TEST(RealtimeTicketRequest, IsTheCompactListOfEventNames) {
  RealtimeTicketRequest r{{"marquen.norla.privilege.requested", "marquen.norla.privilege.decided",
                           "marquen.norla.participant.ended"}};
  EXPECT_EQ(json::to_json(r),
            R"({"events":["marquen.norla.privilege.requested","marquen.norla.privilege.decided",)"
            R"("marquen.norla.participant.ended"]})");
  // An empty list is still written out as a member.
  EXPECT_EQ(json::to_json(RealtimeTicketRequest{}), R"({"events":[]})");
  expect_round_trip(r);
}

}  // namespace
}  // namespace eventbus::v1
