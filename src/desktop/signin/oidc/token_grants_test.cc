/*
 * Drives the two token calls against a scripted HTTP client and checks both what was sent and how
 * each answer is sorted. A test first queues the answers or failures for an endpoint by name, then
 * runs the call on the test runtime, and last inspects the result and the recorded requests. The
 * status phrases are tested directly, without the fixture.
 */
#include "desktop/signin/oidc/token_grants.h"

#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"
#include "desktop/signin/oidc/testing/scripted_provider_http.h"

namespace desktop_signin {
namespace {

using base::testing::TestRuntime;
using testing::ScriptedProviderHttp;

// The provider shares `http` with the test, so answers queued there reach the calls under test.
// The member order matters: `http` must be built before `provider` copies the pointer. The
// issuer's three trailing slashes let the URL checks prove that they are removed.
struct GrantsTest : ::testing::Test {
  TestRuntime rt;
  std::shared_ptr<ScriptedProviderHttp> http = std::make_shared<ScriptedProviderHttp>();
  OidcProvider provider{"https://id.example.com/realms/r///", "desktop", http};

  // Two results are nested here: the outer one belongs to the run, the inner one to the grant.
  // Only the outer one is expected to succeed, so tests can receive a failed grant and examine it.
  base::Result<TokenSet, TokenGrantError> grant(FormPairs form = {{"grant_type", "refresh_token"}}) {
    auto r = rt.run(request_token(provider, std::move(form)));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
};

TEST_F(GrantsTest, PostsTheFormInOrderToTheTokenEndpoint) {
  http->answer("token", 200, R"({"access_token":"at","expires_in":300,"refresh_token":"rt"})");
  // Taken before the call and compared for equality below, which works because the test clock does
  // not advance while the grant runs.
  auto start = rt.clock().now();
  auto r = grant({{"grant_type", "refresh_token"}, {"client_id", "desktop"}, {"refresh_token", "a b&c"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->refresh_token, "rt");
  EXPECT_EQ(r->expires_at, start + std::chrono::seconds(300));
  auto sent = http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://id.example.com/realms/r/protocol/openid-connect/token");
  // Form encoding turns the blank into "+" and the "&" into "%26"; a bare "&" would split the
  // token into two fields.
  EXPECT_EQ(sent[0].form_body, "grant_type=refresh_token&client_id=desktop&refresh_token=a+b%26c");
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(20));
  EXPECT_EQ(sent[0].body_limit, kTokenAnswerLimit);
}

TEST_F(GrantsTest, AnExpiryBeyondTheClockIsHeldAtItsEnd) {
  // The number is 2^64 - 1, the largest that the seconds parameter can hold, so it exceeds any
  // room left on the clock. The answer also omits the refresh token, which must come out as absent
  // and not as an empty string.
  http->answer("token", 200, R"({"access_token":"at","expires_in":18446744073709551615})");
  auto r = grant();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expires_at, base::Clock::time_point::max());
  EXPECT_EQ(r->refresh_token, std::nullopt);
}

TEST_F(GrantsTest, MapsEveryFailureToItsText) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* text;
  };
  // The rows pin the order of the checks: invalid_grant wins even under 500, other codes are
  // refusals only within 4xx, and a 200 is read as a token answer even when its body holds an
  // error.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})",
       "the provider no longer accepts the grant"},
      {500, R"({"error":"invalid_grant"})", "the provider no longer accepts the grant"},
      {401, R"({"error":"invalid_client"})", "the provider refused: invalid_client"},
      {401, R"({"error":"invalid_client","error_description":"no such client"})",
       "the provider refused: invalid_client: no such client"},
      {503, "<html>down</html>", "the provider is unavailable: the token endpoint answered 503 Service Unavailable"},
      {502, R"({"error":"server_error"})", "the provider is unavailable: the token endpoint answered 502 Bad Gateway"},
      {302, R"({"error":"x"})", "the provider is unavailable: the token endpoint answered 302 Found"},
      {599, "", "the provider is unavailable: the token endpoint answered 599 <unknown status code>"},
      {200, R"({"error":"invalid_grant"})",
       "the provider is unavailable: malformed token response: missing field `access_token`"},
      {204, "", "the provider is unavailable: malformed token response: "},
  };
  for (const auto& c : cases) {
    http->answer("token", c.status, c.body);
    auto r = grant();
    ASSERT_FALSE(r.has_value()) << c.body;
    // Only the start is compared, since the 204 row leaves open how the reader words its complaint
    // about an empty body.
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.status << " " << c.body << " gave " << r.error().text();
  }
  // With no answer at all, the client's own message must become the detail unchanged.
  http->fail("token", "connection refused");
  auto r = grant();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TokenGrantError::unavailable("connection refused"));
  EXPECT_EQ(r.error().text(), "the provider is unavailable: connection refused");
}

TEST_F(GrantsTest, RevocationSendsTheTokenWithItsHint) {
  // The three outcomes are used up in this order by the three calls below. The first body is not
  // JSON, which shows that a successful revocation does not depend on it.
  http->answer("revoke", 200, "anything at all");
  http->answer("revoke", 400, R"({"error":"invalid_request"})");
  http->fail("revoke", "timed out");
  auto ok = rt.run(revoke_refresh_token(provider, "rt/1"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->has_value());
  auto refused = rt.run(revoke_refresh_token(provider, "rt"));
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().text(), "the provider refused: revocation answered 400 Bad Request");
  auto failed = rt.run(revoke_refresh_token(provider, "rt"));
  EXPECT_EQ(failed->error().text(), "the provider is unavailable: timed out");

  auto sent = http->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://id.example.com/realms/r/protocol/openid-connect/revoke");
  // The slash in "rt/1" has to arrive as "%2F".
  EXPECT_EQ(sent[0].form_body, "client_id=desktop&token=rt%2F1&token_type_hint=refresh_token");
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(20));
}

TEST(StatusWithReason, UsesTheStandardPhrases) {
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(400), "400 Bad Request");
  EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
  // A success status without a standard phrase gets the placeholder too.
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace desktop_signin
