/*
 * Exercises obtain_scoped_token against a real HTTPS server on loopback, while the token lifetimes
 * follow the runtime's test clock. The server answers each request with the fixture's `next`
 * reply, which tests replace through answer(), and its list of requests tells an exchange from a
 * cache hit. obtain() runs one call to its end; calls that must overlap are spawned and collected
 * with join().
 */
#include "desktop/signin/iam/scoped_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/signin/iam/testing/scoped_token_body.h"
#include "desktop/signin/oidc/testing/scripted_provider_http.h"
#include "http/testing/loopback_client.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace desktop_signin {
namespace {

using base::testing::TestRuntime;
using norla_testing::CannedReply;
using norla_testing::HttpsServer;
using norla_testing::ReceivedRequest;
using ::testing::HasSubstr;
using base::testing::LogCapture;
using testing::ScriptedProviderHttp;
using namespace std::chrono_literals;

constexpr std::string_view kHost = "account.service.test";

// Every answer here is of a project the user owns.
std::string scoped_token_body(const std::string& token, std::int64_t expires_in) {
  return testing::scoped_token_body(token, expires_in, /*owner=*/true);
}

struct ScopedTokensTest : ::testing::Test {
  TestRuntime rt;
  LogCapture log;
  norla_testing::TestAuthority ca;
  // Guards `next`, which the server's handler reads while a test may be replacing it.
  std::mutex mu;
  // Declared before `server`, as is the mutex, so both exist before the handler can run and
  // outlive the server.
  CannedReply next{201, {}, scoped_token_body("t-1", 3600), false, std::nullopt};
  HttpsServer server{ca.issue_server({std::string(kHost)}), [this](const ReceivedRequest&) {
                       std::lock_guard lock(mu);
                       return next;
                     }};
  std::shared_ptr<http::HttpClient> http_client =
      http::testing::loopback_client(rt.executor(), ca.cert_pem(), std::string(kHost));
  // Signed in with an access token that lasts the whole test, so no grant
  // is needed.
  std::shared_ptr<Login> login = std::make_shared<Login>(
      OidcProvider("https://id.example.com", "desktop", std::make_shared<ScriptedProviderHttp>()),
      account::v1::AccountClient(http_client,
                                 "https://" + std::string(kHost) + ":" + std::to_string(server.port()) + "/"),
      std::nullopt, SignInState{"refresh", "access", rt.clock().now() + 24h});

  // Sets the reply for requests that arrive from now on. The handler copies `next`, so a request
  // already taken keeps the earlier one. With `hold` the exchange gets no answer in time.
  void answer(unsigned status, std::string body, bool hold = false) {
    std::lock_guard lock(mu);
    next = CannedReply{status, {}, std::move(body), hold, std::nullopt};
  }
  // The outcome of a spawned `obtain` that has finished or finishes on real I/O.
  base::Result<ScopedToken, AccountError> join(base::JoinHandle<base::Result<ScopedToken, AccountError>>& h) {
    auto r = rt.run(h.join(), TestRuntime::Time::frozen);
    // Either layer can be empty: the run itself, or the task that was joined. The error returned
    // then is only a filler beside the recorded failure.
    if (!r.has_value() || !r->has_value()) {
      ADD_FAILURE() << "the task did not complete";
      return base::make_unexpected(AccountError::not_signed_in());
    }
    return std::move(**r);
  }
  base::Result<ScopedToken, AccountError> obtain(std::string project) {
    auto r = rt.run(obtain_scoped_token(*login, std::move(project)), TestRuntime::Time::frozen);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

// Half of 3600 s is 1800 s: at 1799 s the cached token comes back, and 2 s later, at 1801 s, a
// second exchange is made.
TEST_F(ScopedTokensTest, ExchangesOnceAndReusesForHalfTheLife) {
  const auto start = rt.clock().now();
  auto first = obtain("a b/c");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->token, "t-1");
  EXPECT_EQ(first->project.id, "0123abcd-89ab-cdef-0123-456789abcdef");
  EXPECT_TRUE(first->project.owner);
  EXPECT_EQ(first->expires, start + 3600s);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The slash and the space are percent-encoded, so an odd project id stays a single path segment.
  EXPECT_EQ(seen[0].target, "/account/v1/projects/a%20b%2Fc/scoped-tokens");
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer access");
  EXPECT_EQ(*seen[0].header("content-length"), "0");

  // Cached under the id as given, for half of the hour.
  rt.advance(1799s);
  auto again = obtain("a b/c");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(server.requests().size(), 1u);

  answer(201, scoped_token_body("t-2", 3600));
  rt.advance(2s);
  auto renewed = obtain("a b/c");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->token, "t-2");
  EXPECT_EQ(server.requests().size(), 2u);

  // A token without life left is handed out but not reused.
  answer(201, scoped_token_body("t-0", -5));
  const auto now = rt.clock().now();
  auto lapsed = obtain("other");
  ASSERT_TRUE(lapsed.has_value());
  // The lifetime of -5 s is clamped to zero, and the clock stands still during the call, so the
  // expiry is exactly `now`.
  EXPECT_EQ(lapsed->expires, now);
  ASSERT_TRUE(obtain("other").has_value());
  // Two exchanges for "a b/c" and two for "other", whose first token could not be reused.
  EXPECT_EQ(server.requests().size(), 4u);
}

// The second caller waits at the cache's lock and then finds the entry the first one stored, so
// the server sees one request.
TEST_F(ScopedTokensTest, ConcurrentCallersForOneProjectShareOneExchange) {
  auto a = rt.spawn(obtain_scoped_token(*login, "p"));
  auto b = rt.spawn(obtain_scoped_token(*login, "p"));
  auto ra = join(a);
  auto rb = join(b);
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  EXPECT_EQ(ra->token, "t-1");
  EXPECT_EQ(rb->token, "t-1");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ScopedTokensTest, BoundsTheExchangeSoTheLockIsLetGo) {
  answer(201, "", /*hold=*/true);
  auto stuck = rt.spawn(obtain_scoped_token(*login, "p"));
  // The request travels over real sockets, so this waits in real time, at most 3000 turns of about
  // 10 ms, without advancing the test clock. The exchange must be under way before the clock
  // moves.
  for (int i = 0; i < 3000 && server.requests().empty(); ++i) {
    rt.run_until_idle();
    rt.context().run_one_for(10ms);
  }
  ASSERT_EQ(server.requests().size(), 1u);
  // Another project waits behind the exchange.
  auto waiting = rt.spawn(obtain_scoped_token(*login, "q"));
  rt.advance(19s);
  EXPECT_FALSE(stuck.is_finished());
  EXPECT_FALSE(waiting.is_finished());

  // Replaced before the last second passes, so that the waiting call for "q" gets a proper answer
  // as soon as the lock is free.
  answer(201, scoped_token_body("t-q", 3600));
  // Reaches the limit of 20 s: the stuck call fails and gives up the lock.
  rt.advance(1s);
  ASSERT_TRUE(stuck.is_finished());
  auto r = join(stuck);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().service_error.has_value());
  EXPECT_EQ(r.error().text(), "no answer: Request timeout");

  auto q = join(waiting);
  ASSERT_TRUE(q.has_value()) << q.error().text();
  EXPECT_EQ(q->token, "t-q");
}

TEST_F(ScopedTokensTest, CachesNoFailure) {
  // A 200 is outside the contract: warned about, not cached.
  answer(200, scoped_token_body("t-1", 3600));
  auto wrong = obtain("p");
  ASSERT_FALSE(wrong.has_value());
  ASSERT_TRUE(wrong.error().service_error.has_value());
  ASSERT_NE(wrong.error().service_error->unreadable(), nullptr);
  EXPECT_THAT(wrong.error().text(), HasSubstr("generated return type selects `201`"));
  bool warned = false;
  for (const auto& e : log.events()) {
    warned |= e.level == base::log::Level::warn && e.target == "desktop_account::iam" &&
              e.message == "a response did not match this client's contract";
  }
  EXPECT_TRUE(warned);

  answer(403, R"({"error":{"code":7,"message":"no","status":"PERMISSION_DENIED"}})");
  auto refused = obtain("p");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().service_error.has_value());
  EXPECT_EQ(refused.error().service_error->status(), 403);
  // The second call for "p" reached the server, so the failure of the first was not kept.
  EXPECT_EQ(server.requests().size(), 2u);

  // Signed out: no exchange at all, whatever was cached before.
  answer(201, scoped_token_body("t-1", 3600));
  // Leaves an entry that by the clock could still be reused, so the error after signing out shows
  // that it no longer counts.
  ASSERT_TRUE(obtain("p").has_value());
  rt.run(sign_out(*login));
  auto out = obtain("p");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), AccountError::not_signed_in());
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace desktop_signin
