#include "desktop/service/api/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "desktop/service/api/testing/api_fixture.h"

namespace desktop_service {
namespace {

using base::testing::TestRuntime;
using base::testing::LogCapture;
using ::testing::HasSubstr;

// Already in canonical form, so the search query and the creation body carry the same text.
constexpr std::string_view kMachine = "00112233-4455-6677-8899-aabbccddeeff";

// A session as the service lists it; `mode` empty: without a desktop.
std::string session_json(const std::string& id, const std::string& state, const std::string& mode) {
  // The fragment brings its own trailing comma, so the object stays valid JSON whether or not it
  // is present.
  std::string desktop = mode.empty() ? "" : R"("desktop":{"display":":1","mode":")" + mode + R"("},)";
  return R"({"created_at":"2024-05-01T08:30:00Z",)" + desktop + R"("id":")" + id +
         R"(","machine_id":"00112233-4455-6677-8899-aabbccddeeff","process_connected":true,"state":")" + state +
         R"(","user":{"id":"ffeeddcc-bbaa-9988-7766-554433221100","name":"Lin"},"username":"lin"})";
}

// The total is written as given and need not agree with the number of items, which lets a test
// claim sessions that no page delivers.
std::string page_json(const std::vector<std::string>& items, std::int64_t page, std::int64_t total) {
  std::string out = R"({"items":[)";
  // The comma goes before every item but the first, so an empty list gives a valid empty array.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "],\"page\":" + std::to_string(page) + ",\"page_size\":100,\"total_count\":" + std::to_string(total) +
         "}";
}

// These have seamless desktops, so their state alone makes the search pass over them and go on to
// the count check.
std::vector<std::string> closed_sessions(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(session_json("c" + std::to_string(i), "closed", "seamless"));
  return out;
}

// The parameter order is part of the comparison. The machine must be passed already encoded, since
// it is pasted in as it stands.
std::string search_target(std::int64_t page, std::string_view machine) {
  return "/api/v1/sessions?page=" + std::to_string(page) + "&page_size=100&machine_id=" + std::string(machine) +
         "&user_id=u-1&include_closed=false";
}

struct SessionsTest : ::testing::Test {
  TestRuntime rt;
  LogCapture log;
  testing::ServiceStandIn service{rt};
  NorlaApi api = service.api(service.login());

  // Uses whatever api currently points to and the fixed user u-1, which search_target also
  // expects.
  ApiResult<norla::v1::SessionResource> open(std::string machine = std::string(kMachine)) {
    return std::move(rt.run(open_session(api, std::move(machine), "u-1"), TestRuntime::Time::frozen).value());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : service.service_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(SessionsTest, SearchesPageByPageUntilTheCountIsCovered) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // the search answers
    std::size_t searched;
  };
  // With 150 sessions, 150 / 100 leaves a remainder, so two pages are needed and page 1 does not
  // cover them. With 100, page 1 is enough. A count of 500 would need five pages, but an empty
  // page stops the loop first, which keeps a wrong count from causing endless requests.
  const std::vector<Case> cases = {
      {"a second page while the count is not covered",
       {page_json(closed_sessions(100), 1, 150), page_json(closed_sessions(50), 2, 150)},
       2},
      {"no second page when the first covers the count", {page_json(closed_sessions(100), 1, 100)}, 1},
      {"an empty page ends the search whatever the count claims", {page_json({}, 1, 500)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceStandIn fresh(rt);
    api = fresh.api(fresh.login());
    for (const auto& p : c.pages) fresh.script(200, p);
    // Queued straight after the pages, so one search too many would consume the creation's answer
    // and fail the test.
    fresh.script(201, session_json("new", "opening", "seamless"));
    auto r = rt.run(open_session(api, std::string(kMachine), "u-1"), TestRuntime::Time::frozen).value();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->id, "new");
    auto seen = fresh.service_requests();
    // The searches plus one creation.
    ASSERT_EQ(seen.size(), c.searched + 1);
    for (std::size_t i = 0; i < c.searched; ++i) {
      EXPECT_EQ(seen[i].method, "GET");
      // Pages are numbered from 1, while the recorded requests are indexed from 0.
      EXPECT_EQ(seen[i].target, search_target(static_cast<std::int64_t>(i) + 1, kMachine));
    }
    const auto& create = seen.back();
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.target, "/api/v1/sessions");
    // The whole body is compared, so an extra or missing member fails as well. The user is not
    // sent, only the mode and the machine.
    EXPECT_EQ(create.body, R"({"desktop":{"mode":"seamless"},"machine_id":"00112233-4455-6677-8899-aabbccddeeff"})");
    EXPECT_EQ(*create.header("content-type"), "application/json");
  }
}

TEST_F(SessionsTest, TakesTheFirstLiveSessionWithADesktop) {
  // Closing sessions and a live one without a desktop are passed over; the
  // first live desktop decides, even when a later one is seamless.
  service.script(200, page_json({session_json("closing", "closing", "seamless"), session_json("bare", "open", ""),
                                 session_json("s-1", "opening", "seamless"), session_json("s-2", "open", "desktop")},
                                1, 4));
  // All four sessions fit on one page. "closing" fails the state check, "bare" the desktop check,
  // and s-1 passes both because "opening" counts as live.
  auto found = open();
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->id, "s-1");

  // The reverse order: the desktop-mode session comes first and ends the search, so the seamless
  // s-3 behind it is never considered.
  service.script(200,
                 page_json({session_json("full", "open", "desktop"), session_json("s-3", "open", "seamless")}, 1, 2));
  auto full = open();
  ASSERT_FALSE(full.has_value());
  // The mode is judged after the search, so this is an error and not a reason to look further or
  // to create a session.
  EXPECT_TRUE(full.error().desktop_mode_session());
  EXPECT_EQ(full.error().text(), "the account has a desktop-mode session on the machine");
  // Searches only: nothing was created.
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(SessionsTest, TheMachineIdIsSentAsGivenAndCreatedInItsCanonicalForm) {
  struct Case {
    std::string machine;
    bool valid;
  };
  // Upper case and braces are both accepted by the parser and come out in the same canonical form.
  // The last row cannot be parsed.
  const std::vector<Case> cases = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"{00112233-4455-6677-8899-aabbccddeeff}", true},
      {"not a machine", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    testing::ServiceStandIn fresh(rt);
    api = fresh.api(fresh.login());
    // A total of 0 on an empty page ends the search at once, so creation is reached in every row.
    fresh.script(200, page_json({}, 1, 0));
    // Queued for the invalid row as well, where it must stay unused.
    fresh.script(201, session_json("new", "opening", "seamless"));
    auto r = rt.run(open_session(api, c.machine, "u-1"), TestRuntime::Time::frozen).value();
    auto seen = fresh.service_requests();
    ASSERT_FALSE(seen.empty());
    // form_encode gives "m=" followed by the encoded value, and substr(2) drops those two
    // characters. The braces and blanks thus get the same encoding as in a real query.
    EXPECT_EQ(seen[0].target, search_target(1, rest::form_encode({{"m", c.machine}}).substr(2)));
    if (c.valid) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_THAT(seen[1].body, HasSubstr(R"("machine_id":"00112233-4455-6677-8899-aabbccddeeff")"));
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(r.error().service(), nullptr);
      ASSERT_NE(r.error().service()->rejected(), nullptr);
      // This 400 is made by open_session itself when parsing fails. It has the shape of a service
      // refusal, so callers need no separate case for it.
      EXPECT_EQ(r.error().service()->status(), 400);
      // The dash stands where a reason would be, because the local refusal has none.
      EXPECT_EQ(r.error().text(), "400 -: invalid machine id");
      // Only the search was sent. The id is parsed after it, so an unparsable machine id can still
      // match an existing session.
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

TEST_F(SessionsTest, ARefusalForAnExistingDesktopSessionReusesIt) {
  // The metadata is inserted as raw JSON and must be a complete object, "{}" when no session is
  // named.
  auto refusal = [](const std::string& metadata) {
    return R"({"error":{"code":6,"message":"the user has a desktop session","status":"ALREADY_EXISTS",)"
           R"("reason":"USER_HAS_DESKTOP_SESSION","metadata":)" +
           metadata + "}}";
  };
  struct Case {
    const char* name;
    std::string refused;
    // Also decides the expected number of requests: without a value, no read may follow the
    // refusal.
    std::optional<std::string> named;  // the read session, when one is read
    std::string outcome;               // the id, or the error text
  };
  // Reuse looks at the mode only, so a closed seamless session is returned although the search
  // would have skipped it. A session without a desktop gives the same error as one in desktop
  // mode. The reason is compared exactly, so the lower-case spelling is another reason, and the
  // original refusal comes back even though it names a session.
  const std::vector<Case> cases = {
      {"a seamless session, whatever its state", refusal(R"({"sessionId":"s/9"})"),
       session_json("s/9", "closed", "seamless"), "s/9"},
      {"a full desktop", refusal(R"({"sessionId":"s-9"})"), session_json("s-9", "open", "desktop"),
       "the account has a desktop-mode session on the machine"},
      {"no desktop", refusal(R"({"sessionId":"s-9"})"), session_json("s-9", "open", ""),
       "the account has a desktop-mode session on the machine"},
      {"no session named", refusal("{}"), std::nullopt, "409 USER_HAS_DESKTOP_SESSION: the user has a desktop session"},
      {"another reason",
       R"({"error":{"code":6,"message":"m","status":"x","reason":"user_has_desktop_session","metadata":{"sessionId":"s"}}})",
       std::nullopt, "409 user_has_desktop_session: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceStandIn fresh(rt);
    api = fresh.api(fresh.login());
    fresh.script(200, page_json({}, 1, 0));
    fresh.script(409, c.refused);
    if (c.named) fresh.script(200, *c.named);
    auto r = rt.run(open_session(api, std::string(kMachine), "u-1"), TestRuntime::Time::frozen).value();
    // One string covers both outcomes, since a session id and an error text cannot be confused in
    // these rows.
    EXPECT_EQ(r ? r->id : r.error().text(), c.outcome);
    auto seen = fresh.service_requests();
    // Search and creation, plus the read when the refusal names a session.
    ASSERT_EQ(seen.size(), c.named ? 3u : 2u);
    if (c.named) {
      EXPECT_EQ(seen[2].method, "GET");
      // The id comes from the service's metadata and still has to be encoded, so "s/9" must become
      // s%2F9 and not two path segments.
      EXPECT_EQ(seen[2].target, c.outcome == "s/9" ? "/api/v1/sessions/s%2F9" : "/api/v1/sessions/s-9");
    }
  }
}

TEST_F(SessionsTest, ACreationAnsweredWith200IsNotACreation) {
  service.script(200, page_json({}, 1, 0));
  // Creation expects 201, so even a readable session under 200 is not accepted as created.
  service.script(200, session_json("new", "opening", "seamless"));
  auto r = open();
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().service(), nullptr);
  // An unreadable answer is not a refusal, so open_session finds no reason to act on and returns
  // the error unchanged.
  ASSERT_NE(r.error().service()->unreadable(), nullptr);
  EXPECT_EQ(r.error().service()->status(), 200);
  std::size_t warned = 0;
  for (const auto& e : log.events()) warned += e.message == "a response did not match this client's contract";
  EXPECT_EQ(warned, 1u);
  // The search and the creation, with neither a retry nor a read after them.
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(SessionsTest, AFailedSearchEndsTheOpening) {
  // The body is not a JSON error, so its text serves as the message and a dash takes the place of
  // the reason.
  service.script(503, "down");
  auto r = open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "503 -: down");
  // A failed search is not taken as "no session found", which could otherwise lead to creating a
  // second one.
  EXPECT_EQ(targets().size(), 1u);
}

}  // namespace
}  // namespace desktop_service
