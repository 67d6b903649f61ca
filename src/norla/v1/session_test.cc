/*
 * Checks the session records against JSON in both directions. A helper supplies an open session
 * with its seven required keys, and the tests add, damage or remove keys and compare the result
 * with "ok" or an exact error text. Where the document type cannot express a case, such as a
 * repeated key, the serialized text is edited instead. The last tests go the other way, building
 * records in code to check what is written and that it reads back equal.
 */
#include "norla/v1/session.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace norla::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

Doc session() {
  return Doc::parse(R"({
    "created_at": "2024-05-01T08:30:00Z",
    "id": "s-1",
    "machine_id": "00112233-4455-6677-8899-aabbccddeeff",
    "process_connected": true,
    "state": "open",
    "user": {"id": "ffeeddcc-bbaa-9988-7766-554433221100", "name": "Lin"},
    "username": "lin"
  })");
}

TEST(SessionResource, ReadsWithAndWithoutOptionalMembers) {
  auto bare = read_ok<SessionResource>(session());
  EXPECT_EQ(bare.id, "s-1");
  EXPECT_EQ(bare.state, SessionState::open);
  EXPECT_EQ(bare.user.name, "Lin");
  EXPECT_FALSE(bare.close_reason || bare.closed_at || bare.desktop || bare.last_input_at);

  Doc nulls = session();
  // Null in these four keys must give the same record as leaving them out, which the comparison
  // with the bare record proves.
  for (auto key : {"close_reason", "closed_at", "desktop", "last_input_at"}) nulls[key] = nullptr;
  EXPECT_EQ(read_ok<SessionResource>(nulls), bare);

  Doc full = session();
  full["close_reason"] = "unknown";
  // Nine o'clock at offset +01:00 is 08:00:00Z, so the comparison below holds only if the offset
  // is applied when the time is read.
  full["closed_at"] = "2024-05-01T09:00:00+01:00";
  full["desktop"] = {{"display", ":1"}, {"mode", "seamless"}};
  full["last_input_at"] = "2024-05-01T08:45:00Z";
  auto s = read_ok<SessionResource>(full);
  EXPECT_EQ(s.close_reason, SessionCloseReason::unknown);
  EXPECT_EQ(s.closed_at, base::parse_rfc3339("2024-05-01T08:00:00Z").value());
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(s.desktop, (DesktopState{":1", DesktopMode::seamless}));
}

TEST(SessionResource, RefusesWhatItsMembersRefuse) {
  struct Case {
    const char* key;
    Doc value;
    std::string_view want;
  };
  // Every row replaces a value and none removes a key, so unlike the tables in the neighbouring
  // tests this one needs no optional. Errors from nested records come out unchanged: a user
  // without a name reports just the missing name.
  const Case cases[] = {
      {"close_reason", "participant_timeout",
       "unknown variant `participant_timeout`, expected one of `close_requested`, "
       "`terminate_requested`, `logout`, `disconnected_timeout`, `no_participant_timeout`, "
       "`max_lifetime`, `display_exit`, `process_lost`, `open_failed`, `access_revoked`, "
       "`machine_restarted`, `unknown`"},
      {"state", "paused",
       "unknown variant `paused`, expected one of `opening`, `open`, `closing`, `closed`"},
      {"desktop", Doc::object(), "missing field `display`"},
      {"desktop", {{"display", ":1"}, {"mode", "Seamless"}},
       "unknown variant `Seamless`, expected `desktop` or `seamless`"},
      {"id", 12345, "invalid type: integer `12345`, expected a string"},
      {"machine_id", nullptr, "invalid type: null, expected a UUID string"},
      {"process_connected", nullptr, "invalid type: null, expected a boolean"},
      {"process_connected", "true", "invalid type: string \"true\", expected a boolean"},
      {"user", {{"id", "ffeeddcc-bbaa-9988-7766-554433221100"}}, "missing field `name`"},
  };
  for (const auto& c : cases) {
    Doc doc = session();
    doc[c.key] = c.value;
    EXPECT_EQ(outcome<SessionResource>(doc), c.want) << c.key;
  }
  Doc digits = session();
  digits["id"] = "12345";
  EXPECT_EQ(read_ok<SessionResource>(digits).id, "12345");
  Doc extra = session();
  // The ignored value is nested on purpose, with an object, an array and a null inside, to show
  // that the reader skips a whole unknown value and not just a scalar.
  extra["project"] = {{"id", 1}, {"tags", {"a", {{"b", nullptr}}}}};
  EXPECT_EQ(outcome<SessionResource>(extra), "ok");
  std::string repeated = session().dump();
  // A document object holds one value per key, so the duplicate is spliced into the text. Position
  // 1 is just after the opening brace. Both occurrences say "open", which shows that repetition
  // itself is refused, even without a conflict.
  repeated.insert(1, R"("state":"open",)");
  EXPECT_EQ(outcome<SessionResource>(repeated), "duplicate field `state`");
}

TEST(SessionResource, MissingKeysAreReportedInDeclarationOrder) {
  Doc doc = session();
  doc.erase("username");
  doc.erase("process_connected");
  EXPECT_EQ(outcome<SessionResource>(doc), "missing field `process_connected`");
  // created_at was erased last but is declared before process_connected, so it takes over as the
  // reported key.
  doc.erase("created_at");
  EXPECT_EQ(outcome<SessionResource>(doc), "missing field `created_at`");
}

TEST(SessionResource, ArrayForm) {
  constexpr std::string_view kArray =
      R"([null,null,"2024-05-01T08:30:00Z",null,"s-1",null,"00112233-4455-6677-8899-aabbccddeeff",)"
      R"(true,"open",["ffeeddcc-bbaa-9988-7766-554433221100","Lin"],"lin"])";
  // The nulls in slots 1, 2, 4 and 6 stand for the optional members that the object form simply
  // leaves out, so both forms give equal records.
  EXPECT_EQ(read_ok<SessionResource>(kArray), read_ok<SessionResource>(session()));
  std::string ten(kArray);
  // The last comma stands before "lin", so cutting from there drops the username and the closing
  // bracket. The bracket is then put back, leaving a valid array of ten elements.
  ten.erase(ten.rfind(','));
  ten += "]";
  EXPECT_EQ(outcome<SessionResource>(ten),
            "invalid length 10, expected struct SessionResource with 11 elements");
}

TEST(SessionList, OneBadItemRefusesThePage) {
  Doc page = {{"items", {session(), session()}}, {"page", 1}, {"page_size", 100}, {"total_count", 2}};
  EXPECT_EQ(read_ok<SessionList>(page).items.size(), 2u);
  Doc bad = page;
  bad["items"][1]["state"] = "gone";
  EXPECT_EQ(outcome<SessionList>(bad),
            "unknown variant `gone`, expected one of `opening`, `open`, `closing`, `closed`");
  Doc fraction = page;
  // Even 1.0 is refused: a number written with a decimal point is not an integer here, although
  // its value is whole.
  fraction["page"] = 1.0;
  EXPECT_EQ(outcome<SessionList>(fraction), "invalid type: floating point `1.0`, expected i64");
  Doc empty = {{"items", Doc::array()}, {"page", 1}, {"page_size", 100}, {"total_count", 0}};
  EXPECT_EQ(outcome<SessionList>(empty), "ok");
  // An empty page still has to state its total; the reader does not derive it from the items.
  empty.erase("total_count");
  EXPECT_EQ(outcome<SessionList>(empty), "missing field `total_count`");
}

TEST(CreateSessionRequest, WritesOnlyWhatIsSet) {
  // The parser takes 32 digits without hyphens and in upper case, while the writer gives the
  // hyphenated lower-case form expected below.
  auto machine = *base::Uuid::parse("00112233445566778899AABBCCDDEEFF");
  CreateSessionRequest terminal{std::nullopt, machine};
  EXPECT_EQ(json::to_json(terminal), R"({"machine_id":"00112233-4455-6677-8899-aabbccddeeff"})");
  CreateSessionRequest desktop{DesktopRequest{.mode = DesktopMode::seamless}, machine};
  EXPECT_EQ(json::to_json(desktop),
            R"({"desktop":{"mode":"seamless"},"machine_id":"00112233-4455-6677-8899-aabbccddeeff"})");
  // The negative width shows that writing does no range check. Height and session_desktop are
  // unset and so leave no keys behind.
  DesktopRequest sized{.mode = DesktopMode::desktop, .width = -5};
  EXPECT_EQ(json::to_json(sized), R"({"mode":"desktop","width":-5})");
  // Positional values follow declaration order, so height comes first and width last: 1080 is the
  // height and 1920 the width.
  DesktopRequest all{1080, DesktopMode::seamless, "kde", 1920};
  EXPECT_EQ(json::to_json(all),
            R"({"height":1080,"mode":"seamless","session_desktop":"kde","width":1920})");
}

TEST(SessionResources, RoundTrip) {
  SessionResource s = read_ok<SessionResource>(session());
  s.close_reason = SessionCloseReason::machine_restarted;
  s.closed_at = base::Timestamp{1714552200, 5};
  s.desktop = DesktopState{":0", DesktopMode::desktop};
  s.last_input_at = base::Timestamp{1714552100, 0};
  expect_round_trip(s);
  // The numbers are those of a real last page: with 50 per page and 52 in total, page 2 holds the
  // two items given.
  expect_round_trip(SessionList{{s, s}, 2, 50, 52});
  expect_round_trip(CreateSessionRequest{DesktopRequest{1, DesktopMode::seamless, "x", 2}, s.machine_id});
  // The reasons are listed by hand, since an enum cannot be iterated. A new one must be added here
  // to be covered.
  for (auto reason : {SessionCloseReason::close_requested, SessionCloseReason::terminate_requested,
                      SessionCloseReason::logout, SessionCloseReason::disconnected_timeout,
                      SessionCloseReason::no_participant_timeout, SessionCloseReason::max_lifetime,
                      SessionCloseReason::display_exit, SessionCloseReason::process_lost,
                      SessionCloseReason::open_failed, SessionCloseReason::access_revoked,
                      SessionCloseReason::machine_restarted, SessionCloseReason::unknown}) {
    s.close_reason = reason;
    expect_round_trip(s);
  }
  for (auto state : {SessionState::opening, SessionState::open, SessionState::closing,
                     SessionState::closed}) {
    // The session keeps its close reason and closing time while the state changes, so opening and
    // open are tested with both set. The codec treats members separately and does not check that
    // they agree.
    s.state = state;
    expect_round_trip(s);
  }
}

}  // namespace
}  // namespace norla::v1
