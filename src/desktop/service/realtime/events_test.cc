/*
 * Runs a table of JSON texts through the event parser and compares each result with the expected
 * event or with nothing. The rows pair accepted messages with near misses, so a parser that grows
 * more lenient or more strict fails on a specific row. No row expects Subscribed, which the parser
 * does not produce.
 */
#include "desktop/service/realtime/events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace desktop_service::realtime {
namespace {

// An `expected` of nullopt means that the element must be rejected as a whole.
struct Case {
  const char* element;
  std::optional<RealtimeEvent> expected;
};

// The participant_id rows fix the number format: 18446744073709551615 is the largest 64-bit value
// and passes, while one more is refused, as are a sign alone, a leading space and a JSON number. A
// reason of null or 5 only empties that field. The names with a capital first letter or a trailing
// ".x" show that matching is exact, not by prefix or without regard to case.
const std::vector<Case> kCases = {
    {R"({"event":"marquen.norla.privilege.requested","data":{"id":"r1"}})",
     PrivilegeRequested{"r1"}},
    {R"({"event":"marquen.norla.privilege.requested","data":{"id":7}})", std::nullopt},
    {R"({"event":"marquen.norla.privilege.decided","data":{"id":"d1","extra":1},"x":2})",
     PrivilegeDecided{"d1"}},
    {R"({"event":"marquen.norla.privilege.decided"})", std::nullopt},
    {R"({"event":"marquen.norla.privilege.decided","data":"d1"})", std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"42","reason":"kicked"}})",
     ParticipantEnded{"s", 42, "kicked"}},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"+42"}})",
     ParticipantEnded{"s", 42, ""}},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"18446744073709551615","reason":null}})",
     ParticipantEnded{"s", 18446744073709551615u, ""}},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"1","reason":5}})",
     ParticipantEnded{"s", 1, ""}},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"18446744073709551616"}})",
     std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"-1"}})",
     std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":""}})",
     std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"+"}})",
     std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":" 4"}})",
     std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":42}})",
     std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"participant_id":"42"}})", std::nullopt},
    {R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s"}})", std::nullopt},
    {R"({"event":"Marquen.norla.privilege.requested","data":{"id":"r1"}})", std::nullopt},
    {R"({"event":"marquen.norla.privilege.requested.x","data":{"id":"r1"}})", std::nullopt},
    {R"({"event":1,"data":{"id":"r1"}})", std::nullopt},
    {R"({"data":{"id":"r1"}})", std::nullopt},
    {R"(["marquen.norla.privilege.requested"])", std::nullopt},
    {R"("marquen.norla.privilege.requested")", std::nullopt},
};

TEST(ParseRealtimeEvent, Table) {
  for (const Case& c : kCases) {
    // Equality covers the variant's alternative as well as its fields, so a requested event never
    // equals a decided one with the same id. The JSON text is printed to identify the failing row.
    EXPECT_EQ(parse_realtime_event(nlohmann::json::parse(c.element)), c.expected) << c.element;
  }
}

}  // namespace
}  // namespace desktop_service::realtime
