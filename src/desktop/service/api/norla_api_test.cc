#include "desktop/service/api/norla_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/log_capture.h"
#include "desktop/service/api/testing/api_fixture.h"
#include "rest/client.h"

namespace desktop_service {
namespace {

using base::testing::TestRuntime;
using desktop_signin::AccountError;
using base::testing::LogCapture;
using norla_testing::CannedReply;
using norla_testing::ReceivedRequest;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace v1 = norla::v1;

constexpr std::string_view kWarning = "a response did not match this client's contract";

// The id is pasted in without JSON escaping, so it must not hold quotes or backslashes. There is
// no desktop member, which the session read accepts.
std::string session_json(const std::string& id) {
  return R"({"created_at":"2024-05-01T08:30:00Z","id":")" + id +
         R"(","machine_id":"00112233-4455-6677-8899-aabbccddeeff","process_connected":true,"state":"open",)"
         R"("user":{"id":"ffeeddcc-bbaa-9988-7766-554433221100","name":"Lin"},"username":"lin"})";
}

// Declaration order matters: the service is built from rt, the login from the service, and the api
// from both.
struct NorlaApiTest : ::testing::Test {
  TestRuntime rt;
  LogCapture log;
  testing::ServiceStandIn service{rt};
  std::shared_ptr<desktop_signin::Login> login = service.login();
  NorlaApi api = service.api(login);

  template <typename T>
  T run(base::Task<T> t) {
    // value() unwraps only what the runtime puts around the task's outcome. A failed API call is
    // still returned as an ordinary result for the test to examine.
    return std::move(rt.run(std::move(t), TestRuntime::Time::frozen).value());
  }
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& e : log.events()) {
      // Each comparison chain adds 0 or 1. Level, target and message must all match, so unrelated
      // log output does not disturb the count.
      n += e.level == base::log::Level::warn && e.target == kApiLogTarget && e.message == kWarning;
    }
    return n;
  }
};

// What one call sent: method, target, body and the headers that the
// conventions fix.
struct Sent {
  std::string method;
  std::string target;
  std::string body;
  const char* content_type;    // null: none
  const char* content_length;  // null: none
  bool accepts_json;
};

TEST_F(NorlaApiTest, EveryCallCarriesTheScopedTokenAndItsConventions) {
  struct Case {
    const char* name;
    // The calls return different result types, so each one is reduced to a bool task to fit in one
    // table.
    std::function<base::Task<bool>(const NorlaApi&)> call;
    unsigned status;
    std::string answer;
    Sent sent;
  };
  // The task is taken by value so that it lives in the coroutine's own frame. The lambda captures
  // nothing, so the coroutine does not depend on the lambda object while suspended.
  auto ok = [](auto task) -> base::Task<bool> { co_return (co_await std::move(task)).has_value(); };
  // The ids contain blanks and slashes to show that each is encoded as a single path segment: "a
  // b/c" becomes a%20b%2Fc, and the ":close" suffix stays outside the encoded part. The two
  // candidate uploads show that unset members are left out of the body instead of being sent as
  // null.
  const std::vector<Case> cases = {
      {"session read, a blank and a slash in the id",
       [&](const NorlaApi& a) { return ok(a.get_session("a b/c")); },
       200,
       session_json("a b/c"),
       {"GET", "/api/v1/sessions/a%20b%2Fc", "", nullptr, nullptr, true}},
      {"close, no body",
       [&](const NorlaApi& a) { return ok(a.close_session("x/y")); },
       200,
       session_json("x/y"),
       {"POST", "/api/v1/sessions/x%2Fy:close", "", nullptr, "0", true}},
      {"end of candidates alone, participant -1",
       [&](const NorlaApi& a) {
         return ok(a.add_ice_candidates("s", -1, "pc 1", v1::AddCandidatesRequest{std::nullopt, true}));
       },
       204,
       "",
       {"POST", "/api/v1/sessions/s/participants/-1/peer-connections/pc%201/candidates",
        R"({"end_of_candidates":true})", "application/json", nullptr, false}},
      {"empty candidate request",
       [&](const NorlaApi& a) { return ok(a.add_ice_candidates("s", 7, "p", v1::AddCandidatesRequest{})); },
       204,
       "",
       {"POST", "/api/v1/sessions/s/participants/7/peer-connections/p/candidates", "{}", "application/json", nullptr,
        false}},
      {"participant deletion",
       [&](const NorlaApi& a) { return ok(a.delete_participant("s", 42)); },
       204,
       "",
       {"DELETE", "/api/v1/sessions/s/participants/42", "", nullptr, nullptr, false}},
      {"candidate read with a count",
       [&](const NorlaApi& a) { return ok(a.get_peer_connection("s", 3, "p", 2)); },
       404,
       R"({"error":{"code":5,"message":"gone","status":"NOT_FOUND","reason":"PEER_CONNECTION_NOT_FOUND"}})",
       {"GET", "/api/v1/sessions/s/participants/3/peer-connections/p?known_candidates=2", "", nullptr, nullptr, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service.service_requests().size();
    service.script(c.status, c.answer);
    // Integer division leaves the status class: 204 / 100 is 2 and must succeed, 404 / 100 is 4
    // and must fail.
    EXPECT_EQ(run(c.call(api)), c.status / 100 == 2);
    auto seen = service.service_requests();
    // Exactly one request per call also rules out a silent retry, and makes back() valid below.
    ASSERT_EQ(seen.size(), before + 1);
    const ReceivedRequest& r = seen.back();
    EXPECT_EQ(r.method, c.sent.method);
    EXPECT_EQ(r.target, c.sent.target);
    EXPECT_EQ(r.body, c.sent.body);
    ASSERT_NE(r.header("authorization"), nullptr);
    EXPECT_EQ(*r.header("authorization"), "Bearer scoped-1");
    // Counting catches a header sent twice as well as one that should be absent.
    EXPECT_EQ(r.count("content-type"), c.sent.content_type ? 1u : 0u);
    if (c.sent.content_type) EXPECT_EQ(*r.header("content-type"), c.sent.content_type);
    // Unlike the content type, a null length is not checked for absence here; only the bodiless
    // POST pins its value.
    if (c.sent.content_length) EXPECT_EQ(*r.header("content-length"), c.sent.content_length);
    EXPECT_EQ(r.count("accept"), c.sent.accepts_json ? 1u : 0u);
    if (c.sent.accepts_json) EXPECT_EQ(*r.header("accept"), "application/json");
  }
  // One exchange for the project, with the user's access token; the context
  // kept no token of its own.
  auto exchanges = service.token_requests();
  // Six calls led to one exchange, so the scoped token is kept and reused between calls.
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].target, "/account/v1/projects/project-1/scoped-tokens");
  EXPECT_EQ(*exchanges[0].header("authorization"), "Bearer access");
  EXPECT_EQ(api.client().bearer_token, std::nullopt);
  // The last row's 404 carries a well-formed error, which is a normal refusal and logs no
  // mismatch.
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(NorlaApiTest, WithoutATokenNothingReachesTheService) {
  auto signed_out = service.api(service.login(/*signed_in=*/false));
  auto r = run(signed_out.get_session("s"));
  ASSERT_FALSE(r.has_value());
  // The failure belongs to the account side, which is how callers tell a missing token from a
  // refusal by the service.
  ASSERT_NE(r.error().account(), nullptr);
  EXPECT_EQ(r.error().text(), "not signed in");

  // A refused exchange shows the account service's error alone.
  service.answer_scoped_token(403, R"({"error":{"code":7,"message":"no access","status":"PERMISSION_DENIED",)"
                                   R"("reason":"PROJECT_FORBIDDEN"}})");
  // This login has not exchanged a token yet in this test. After a successful call the kept token
  // would be reused and the refusal never met.
  auto refused = run(api.close_session("s"));
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().account(), nullptr);
  EXPECT_EQ(refused.error().text(), "403 PROJECT_FORBIDDEN: no access");
  // Not the device service's refusal.
  EXPECT_EQ(refused.error().service_reason(), nullptr);
  EXPECT_TRUE(service.service_requests().empty());
}

TEST_F(NorlaApiTest, AnswersOutsideTheCallsContract) {
  struct Case {
    const char* name;
    CannedReply reply;
    bool candidates;  // the candidate upload (204) instead of a session read (200)
    // Only the start and end of the text are compared, which leaves the wording between them free
    // to vary.
    std::string text_start;
    std::string text_end;
    // One warning is due when a successful status or its body does not fit the call. Refusals and
    // bodies over the limit log none.
    std::size_t warned;
  };
  // One byte past the limit: 8388608 + 1 = 8388609 blanks. The size check must stop it before its
  // content matters.
  const std::string over_limit(rest::kBodyLimit + 1, ' ');
  const std::vector<Case> cases = {
      {"204 for a read",
       {204, {}, "", false, std::nullopt},
       false,
       "204 unreadable: unexpected successful status 204",
       "; generated return type selects `200`",
       1},
      {"a body that is not the resource",
       {200, {}, "{}", false, std::nullopt},
       false,
       "200 unreadable: failed to deserialize 2xx response body: ",
       " column 2",
       1},
      {"200 for the upload",
       {200, {}, "{}", false, std::nullopt},
       true,
       "200 unreadable: unexpected successful status 200",
       "; generated return type selects `204`",
       1},
      {"the service's refusal",
       {404,
        {},
        R"({"error":{"code":5,"message":"no such session","status":"NOT_FOUND","reason":"SESSION_NOT_FOUND"}})",
        false,
        std::nullopt},
       false,
       "404 SESSION_NOT_FOUND: no such session",
       "",
       0},
      {"an answer over the limit",
       {200, {}, over_limit, false, std::nullopt},
       false,
       "no answer: Response body exceeded configured limit of 8388608 bytes",
       "",
       0},
      {"an error answer over the limit",
       {500, {}, over_limit, false, std::nullopt},
       true,
       "no answer: Response body exceeded configured limit of 8388608 bytes",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all rows, so only the growth during this call counts.
    const std::size_t before = warnings();
    service.script(c.reply);
    // The two calls have different result types, so the error is copied out to share the checks
    // below.
    std::optional<NorlaApiError> error;
    if (c.candidates) {
      auto r = run(api.add_ice_candidates("s", 1, "p", v1::AddCandidatesRequest{}));
      if (!r) error = r.error();
    } else {
      auto r = run(api.get_session("s"));
      if (!r) error = r.error();
    }
    // Every row must fail, even those answered with 200 or 204, because success depends on the
    // status that the particular call expects.
    ASSERT_TRUE(error.has_value());
    // The token exchange succeeded in each row, so the error must come from the service side.
    ASSERT_NE(error->service(), nullptr);
    EXPECT_THAT(error->text(), StartsWith(c.text_start));
    EXPECT_THAT(error->text(), EndsWith(c.text_end));
    EXPECT_EQ(warnings() - before, c.warned);
  }
}

TEST_F(NorlaApiTest, TheRefusalsReasonAndMetadataReachTheCaller) {
  service.script(409, R"({"error":{"code":9,"message":"busy","status":"ABORTED","reason":"SESSION_UNAVAILABLE",)"
                      R"("retry_delay":"1.5s","metadata":{"sessionId":"s-2"}}})");
  auto r = run(api.prepare_migration("s", 1, v1::MigrationStep{}));
  ASSERT_FALSE(r.has_value());
  // Stops the test before the dereferences below if the answer was not read as a refusal with a
  // reason.
  ASSERT_NE(r.error().service_reason(), nullptr);
  EXPECT_EQ(*r.error().service_reason(), "SESSION_UNAVAILABLE");
  // The delay arrives as the text "1.5s" and is kept in whole milliseconds, so the fraction must
  // survive as 1500.
  EXPECT_EQ(r.error().service()->rejected()->retry_delay, std::chrono::milliseconds(1500));
  EXPECT_EQ(*r.error().service()->metadata_value("sessionId"), "s-2");
}

TEST_F(NorlaApiTest, ABaseOfSlashesAloneHasNoHost) {
  // The login is the working one and has its own account client, so the token can still be
  // obtained and only the service address is unusable.
  NorlaApi nowhere(service.http_client(), "///", login, "project-1");
  EXPECT_EQ(nowhere.client().base_url, "");
  auto r = run(nowhere.get_session("s"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().service(), nullptr);
  // A missing host is reported as a result without an answer, in the same form as a transport
  // failure, instead of throwing.
  EXPECT_NE(r.error().service()->no_answer(), nullptr);
  EXPECT_TRUE(service.service_requests().empty());
}

// Needs no runtime or server, since the errors are built directly. The account and no-answer kinds
// put a fixed prefix before the detail they were given.
TEST(NorlaApiErrorText, ShowsEachKind) {
  EXPECT_EQ(NorlaApiError(NorlaApiError::DesktopModeSession{}).text(),
            "the account has a desktop-mode session on the machine");
  EXPECT_EQ(NorlaApiError(AccountError::identity_provider_unavailable("the provider is unavailable: x")).text(),
            "the identity provider is unavailable: the provider is unavailable: x");
  EXPECT_EQ(NorlaApiError(rest::ServiceError(rest::ServiceError::NoAnswer{"Request timeout"})).text(),
            "no answer: Request timeout");
}

}  // namespace
}  // namespace desktop_service
