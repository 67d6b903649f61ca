#include "desktop/service/api/account_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "desktop/service/api/testing/api_fixture.h"

namespace desktop_service {
namespace {

using base::testing::TestRuntime;
using desktop_signin::AccountError;
using base::testing::LogCapture;
using ::testing::HasSubstr;

// `agreements` is raw JSON placed in the body as given: an empty string leaves the key out, while
// "null" and "[]" send the key with that value. The names and the status are inserted without
// escaping, so they must not contain quotes or backslashes.
std::string account_json(const std::string& first, const std::string& last, const std::string& status,
                         const std::string& agreements) {
  std::string out = R"({"created_at":"2024-05-01T08:00:00+08:00","email":"ann@example.com","first_name":")" + first +
                    R"(","id":"acc-1","last_name":")" + last + R"(",)";
  if (!agreements.empty()) out += R"("pending_agreements":)" + agreements + ",";
  return out + R"("status":")" + status + R"("})";
}

constexpr const char* kAgreement =
    R"([{"effective_at":"2024-05-01T00:00:00Z","type":"TERMS","url":"https://example.com/t","version":"3"}])";

// `traits` is a raw JSON array, whereas `id` and `name` go between quotes unescaped. The grant is
// the same for each project: admin true, owner false.
std::string project_json(const std::string& id, const std::string& name, const std::string& traits) {
  return R"({"grant":{"admin":true,"owner":false},"project":{"created_at":"2024-05-01T00:00:00Z","created_by":"x",)"
         R"("description":"","id":")" +
         id + R"(","name":")" + name + R"(","slug":"s","status":"deleted","traits":)" + traits +
         R"(,"updated_at":"2024-05-01T00:00:00Z"}})";
}

struct AccountQueriesTest : ::testing::Test {
  TestRuntime rt;
  LogCapture log;
  testing::ServiceStandIn service{rt};
  std::shared_ptr<desktop_signin::Login> login = service.login();

  base::Result<AccountCheck, AccountError> check() {
    return std::move(rt.run(check_account(login), TestRuntime::Time::frozen).value());
  }
  base::Result<ProjectPage, AccountError> projects(std::string keyword, std::uint32_t page) {
    return std::move(rt.run(list_projects(login, std::move(keyword), page), TestRuntime::Time::frozen).value());
  }
  // Counts the events that match in level, target and message, so other log output does not
  // disturb the expectations. Each comparison result adds 0 or 1.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& e : log.events()) {
      n += e.level == base::log::Level::warn && e.target == "desktop_account::iam" &&
           e.message == "a response did not match this client's contract";
    }
    return n;
  }
};

// One case per way through `verdict`, plus the 404 that never reaches it. The first three cases
// also cover the three forms of no agreements: key absent, empty list and null.
TEST_F(AccountQueriesTest, TheAccountCheckReducesTheAccountToAVerdict) {
  const AccountSummary ann{"acc-1", "ann@example.com", "Ann"};
  struct Case {
    const char* name;
    std::string body;
    AccountCheck verdict;
  };
  const std::vector<Case> cases = {
      {"no name at all", account_json("", "", "ACTIVE", ""),
       AccountUsable{{"acc-1", "ann@example.com", "ann@example.com"}}},
      {"a first name alone", account_json("Ann", "", "ACTIVE", "[]"), AccountUsable{ann}},
      {"blanks around, inside kept", account_json(" Ann\u3000", "\u00a0Lee ", "ACTIVE", "null"),
       AccountUsable{{"acc-1", "ann@example.com", "Ann\u3000 \u00a0Lee"}}},
      {"an agreement to accept", account_json("Ann", "", "ACTIVE", kAgreement), AccountAgreementsPending{ann}},
      {"banned, agreements not looked at", account_json("Ann", "", "BANNED", kAgreement),
       AccountRestricted{ann, AccountRestriction::banned}},
      {"suspended", account_json("Ann", "", "SUSPENDED", ""), AccountRestricted{ann, AccountRestriction::suspended}},
      {"being deleted", account_json("Ann", "", "DELETING", ""), AccountRestricted{ann, AccountRestriction::deleting}},
      {"unknown to the service", "<html>not found</html>", AccountNotRegistered{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 404 case has an HTML body, which shows that the status alone decides.
    service.script(std::holds_alternative<AccountNotRegistered>(c.verdict) ? 404 : 200, c.body);
    auto r = check();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.verdict);
  }
  auto seen = service.service_requests();
  // One request per case: neither the 404 nor any other answer leads to a second one.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/account/v1/me");
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer access");
  EXPECT_EQ(*seen[0].header("accept"), "application/json");
  // Still zero after the HTML body, because `check_account` returns on a 404 before the outcome is
  // converted and could be logged.
  EXPECT_EQ(warnings(), 0u);
  // The account side needs no project-scoped token.
  EXPECT_TRUE(service.token_requests().empty());
}

// Three failures at different points: a success body that does not read, a refusal by the service,
// and a login that yields no token.
TEST_F(AccountQueriesTest, TheAccountCheckFailures) {
  // The status spelling is matched by case, so "active" is unknown although "ACTIVE" is accepted.
  // The 200 therefore becomes an unreadable answer and logs one warning.
  service.script(200, account_json("Ann", "", "active", ""));
  auto unreadable = check();
  ASSERT_FALSE(unreadable.has_value());
  ASSERT_TRUE(unreadable.error().service_error.has_value());
  ASSERT_NE(unreadable.error().service_error->unreadable(), nullptr);
  EXPECT_THAT(unreadable.error().text(), HasSubstr("unknown variant `active`"));
  EXPECT_EQ(warnings(), 1u);

  // A refusal with a well-formed error body keeps to the contract, so the warning count stays at
  // 1.
  service.script(401, R"({"error":{"code":16,"message":"expired","status":"UNAUTHENTICATED"}})");
  auto refused = check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "401 -: expired");
  EXPECT_EQ(warnings(), 1u);

  // With no sign-in the refresh fails first, so the request count below stays at the two sent
  // earlier in this test.
  auto signed_out = service.login(/*signed_in=*/false);
  auto none = rt.run(check_account(signed_out), TestRuntime::Time::frozen).value();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), AccountError::not_signed_in());
  EXPECT_EQ(service.service_requests().size(), 2u);
}

// The first answer carries paging numbers that do not fit, the second carries usable ones; the
// recorded request bodies are compared at the end.
TEST_F(AccountQueriesTest, AProjectPageAsAskedAndAsAnswered) {
  // The ids come in two spellings, upper case with hyphens and 32 plain digits, and both are
  // expected in lower case with hyphens. The traits differ in effect: "NoAccess" sets `no_access`,
  // "NoWrite" leaves it false.
  service.script(200, R"({"items":[)" +
                          project_json("FFFFFFFF-0000-0000-0000-000000000002", "B",
                                       R"([{"effect":"NoAccess","key":"k","reason":"r","value":"v"}])") +
                          "," +
                          project_json("00000000000000000000000000000001", "A",
                                       R"([{"effect":"NoWrite","key":"k","reason":"r","value":"v"}])") +
                          R"(],"pagination":{"page":-1,"page_size":5000000000,"total_count":-3}})");
  auto page = projects("", 3);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].id, "ffffffff-0000-0000-0000-000000000002");
  EXPECT_TRUE(page->entries[0].no_access);
  EXPECT_TRUE(page->entries[0].admin);
  EXPECT_EQ(page->entries[1].id, "00000000-0000-0000-0000-000000000001");
  EXPECT_FALSE(page->entries[1].no_access);
  // The answer said -1, so the requested page 3 stands. Likewise 5000000000 is too large for 32
  // bits and gives way to 20, and a total of -3 is dropped rather than clamped to zero.
  EXPECT_EQ(page->page, 3u);
  EXPECT_EQ(page->page_size, 20u);
  EXPECT_EQ(page->total_count, std::nullopt);

  service.script(200, R"({"items":[],"pagination":{"page":2,"page_size":20,"total_count":21}})");
  // The blanks and the quote have to reach the service unchanged: the keyword is not trimmed, only
  // escaped as JSON.
  auto second = projects(" a\"b ", 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->page, 2u);
  EXPECT_EQ(second->total_count, 21u);

  auto seen = service.service_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "QUERY");
  EXPECT_EQ(seen[0].target, "/account/v1/projects");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  // The empty keyword of the first query leaves no key behind.
  EXPECT_EQ(seen[0].body, R"({"page":3,"page_size":20})");
  EXPECT_EQ(seen[1].body, R"({"keyword":" a\"b ","page":2,"page_size":20})");
}

// Covers one failing and one succeeding query, since a report is due in either case.
TEST_F(AccountQueriesTest, TheTasksReportOnceWithWhatTheyWereAsked) {
  service.script(404, R"({"error":{"code":5,"message":"gone","status":"NOT_FOUND"}})");
  std::vector<ProjectPageLoaded> reports;
  rt.run(run_project_query(login, "lab", 3, [&](ProjectPageLoaded r) { reports.push_back(std::move(r)); }),
         TestRuntime::Time::frozen);
  ASSERT_EQ(reports.size(), 1u);
  // Page and keyword come from the call, so they are filled in even though the query failed and
  // there is no page in the result.
  EXPECT_EQ(reports[0].page, 3u);
  EXPECT_EQ(reports[0].keyword, "lab");
  // A 404 means nothing special for projects.
  ASSERT_FALSE(reports[0].result.has_value());
  // Unlike the account check, which turns a 404 into a verdict, the project query passes it on as
  // a service error.
  EXPECT_EQ(reports[0].result.error().text(), "404 -: gone");

  service.script(200, account_json("Ann", "Lee", "ACTIVE", ""));
  std::vector<AccountLoaded> loaded;
  rt.run(run_account_check(login, [&](AccountLoaded r) { loaded.push_back(std::move(r)); }), TestRuntime::Time::frozen);
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_TRUE(loaded[0].result.has_value());
  EXPECT_EQ(std::get<AccountUsable>(*loaded[0].result).account.name, "Ann Lee");
}

}  // namespace
}  // namespace desktop_service
