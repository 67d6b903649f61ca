/*
 * Exercises the sign-in's life against a scripted provider, an in-memory credential store and a
 * clock the tests move by hand. Most tests plant a refresh token, queue the provider's answers,
 * run `refresh_sign_in` or `sign_out`, and then compare four things: the result, the state in
 * memory, the stored secret and the warnings logged. The two keyring tests swap the store for a
 * slot whose write blocks until it is answered or stopped, to show who has to wait for a prompt
 * and who does not.
 */
#include "desktop/signin/oidc/login.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/signin/oidc/testing/scripted_provider_http.h"
#include "platform/credentials/memory_credential_store.h"

namespace desktop_signin {
namespace {

// The account service is not called by these tests.
account::v1::AccountClient unused_account_client() {
  return account::v1::AccountClient(nullptr, "https://account.example.com");
}

using base::testing::TestRuntime;
using platform::testing::MemoryCredentialStore;
using base::testing::LogCapture;
using testing::ScriptedProviderHttp;
using namespace std::chrono_literals;

constexpr const char* kService = "net.marquen.norla-desktop";
// The client id, a blank and the issuer, matching what `provider()` and `entry()` use; if they
// drifted apart, planted secrets would not be found by the login.
constexpr const char* kUser = "desktop https://id.example.com";

// Builds a token answer: `tokens("a1", 30, "r2")` gives
// {"access_token":"a1","expires_in":30,"refresh_token":"r2"}. With no refresh token the field is
// left out altogether. Values go in unescaped, so pass only text that needs no JSON escaping.
std::string tokens(const std::string& access, std::uint64_t expires_in, std::optional<std::string> refresh) {
  std::string body = R"({"access_token":")" + access + R"(","expires_in":)" + std::to_string(expires_in);
  if (refresh) body += R"(,"refresh_token":")" + *refresh + "\"";
  return body + "}";
}

// Gives each test a fresh runtime, log capture, provider script and store. The helpers make a
// login that shares the fixture's `http` and `store`, so a test can queue answers or faults after
// the login exists and they still take effect.
struct LoginTest : ::testing::Test {
  TestRuntime rt;
  LogCapture log;
  std::shared_ptr<ScriptedProviderHttp> http = std::make_shared<ScriptedProviderHttp>();
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

  OidcProvider provider() { return OidcProvider("https://id.example.com", "desktop", http); }
  CredentialEntry entry() { return *open_credential_entry(*store, "https://id.example.com", "desktop"); }

  std::shared_ptr<Login> signed_in_login(std::string refresh) {
    // Planted directly in the store, so the count of writes stays at zero and later checks on it
    // see only what the login itself wrote.
    store->put(kService, kUser, std::vector<std::uint8_t>(refresh.begin(), refresh.end()));
    return load_stored_sign_in(provider(), entry(), unused_account_client());
  }

  base::Result<std::string, AccountError> refresh(Login& login) {
    // Two results are nested: the outer one tells whether the runtime finished the task, the inner
    // one is the refresh's own answer. Only the outer one is checked here, since many tests expect
    // the inner one to fail.
    auto r = rt.run(refresh_sign_in(login));
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  std::vector<LogCapture::Event> warnings() {
    std::vector<LogCapture::Event> out;
    for (auto& e : log.events()) {
      if (e.level == base::log::Level::warn) out.push_back(e);
    }
    return out;
  }
};

TEST_F(LoginTest, StartsFromWhatIsStored) {
  auto login = signed_in_login("stored");
  EXPECT_EQ(login->state.refresh_token, "stored");
  EXPECT_EQ(login->state.access_token, std::nullopt);
  EXPECT_TRUE(http->requests().empty()) << "a stored token is not tried at start";

  // Contents that are not UTF-8 read as no token, which is a success, so this start is signed out
  // without a warning; the final check covers this case as well as the missing entry.
  store->put(kService, kUser, {0xff, 0xfe});
  EXPECT_EQ(load_stored_sign_in(provider(), entry(), unused_account_client())->state.refresh_token, std::nullopt);
  auto none = load_stored_sign_in(provider(), std::nullopt, unused_account_client());
  EXPECT_EQ(none->state.refresh_token, std::nullopt);
  EXPECT_FALSE(none->credential.has_value());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LoginTest, AStoreThatCannotBeReadStartsSignedOutWithAWarning) {
  // A secret is there before the fault is set, so the signed-out start comes from the failed read
  // and not from an empty store.
  store->put(kService, kUser, {'x'});
  store->set_faults({.read = "the keyring is locked"});
  auto login = load_stored_sign_in(provider(), entry(), unused_account_client());
  EXPECT_EQ(login->state.refresh_token, std::nullopt);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "desktop_account::login");
  EXPECT_EQ(w[0].message, "the stored sign-in cannot be read");
  EXPECT_EQ(w[0].text("error"), "the credential store failed: the keyring is locked");
  EXPECT_EQ(store->secret_text(kService, kUser), "x") << "left untouched";
}

TEST_F(LoginTest, ReusesTheAccessTokenUntilSixtySecondsRemain) {
  auto login = signed_in_login("r1");
  http->answer("token", 200, tokens("a1", 3600, std::nullopt));
  http->answer("token", 200, tokens("a2", 3600, std::nullopt));
  EXPECT_EQ(refresh(*login).value(), "a1");
  auto sent = http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].form_body, "grant_type=refresh_token&client_id=desktop&refresh_token=r1");

  // 3600 - 3539 leaves 61 seconds, one more than the margin, so the cached token is still given
  // out and no second request is sent.
  rt.advance(3539s);
  EXPECT_EQ(refresh(*login).value(), "a1");
  EXPECT_EQ(http->requests().size(), 1u);
  rt.advance(1s);  // exactly 60 seconds left: not reused
  EXPECT_EQ(refresh(*login).value(), "a2");
  EXPECT_EQ(http->requests().size(), 2u);
  EXPECT_EQ(login->state.refresh_token, "r1") << "an answer without a refresh token keeps it";
  // Neither answer carried a refresh token, so there was nothing new to store.
  EXPECT_EQ(store->calls().writes, 0u);
}

TEST_F(LoginTest, ShortLivedTokensAreRefreshedOnEveryCall) {
  auto login = signed_in_login("r1");
  // A lifetime of 60 seconds never leaves more than the 60 second margin, so the token is returned
  // once and the next call must ask again.
  http->answer("token", 200, tokens("a1", 60, std::nullopt));
  http->answer("token", 200, tokens("a2", 60, std::nullopt));
  EXPECT_EQ(refresh(*login).value(), "a1");
  EXPECT_EQ(refresh(*login).value(), "a2");
}

TEST_F(LoginTest, ARotatedRefreshTokenIsStoredThenUsed) {
  auto login = signed_in_login("r1");
  // The 30 second lifetime is below the margin, which makes the second call go to the provider and
  // so shows which refresh token it sends.
  http->answer("token", 200, tokens("a1", 30, "r2"));
  http->answer("token", 200, tokens("a2", 30, "r2"));
  EXPECT_EQ(refresh(*login).value(), "a1");
  EXPECT_EQ(login->state.refresh_token, "r2");
  EXPECT_EQ(store->secret_text(kService, kUser), "r2");
  EXPECT_EQ(refresh(*login).value(), "a2");
  EXPECT_EQ(store->calls().writes, 1u) << "the same token again is not rewritten";
  EXPECT_EQ(http->requests()[1].form_body, "grant_type=refresh_token&client_id=desktop&refresh_token=r2");
}

TEST_F(LoginTest, AStoreThatCannotWriteKeepsTheSignInInMemory) {
  auto login = signed_in_login("r1");
  store->set_faults({.write = "read-only keyring"});
  http->answer("token", 200, tokens("a1", 30, "r2"));
  EXPECT_EQ(refresh(*login).value(), "a1");
  EXPECT_EQ(login->state.refresh_token, "r2");
  // The new token is used in memory while the store still holds the old one, so the next start
  // would begin from "r1".
  EXPECT_EQ(store->secret_text(kService, kUser), "r1");
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "the sign-in cannot be kept for the next start");
  EXPECT_EQ(w[0].text("error"), "the credential store failed: read-only keyring");
}

TEST_F(LoginTest, WithoutAnEntryTheSignInLivesInMemoryOnly) {
  auto login = load_stored_sign_in(provider(), std::nullopt, unused_account_client());
  // Set by hand, because without an entry there is no store to load a token from.
  login->state.refresh_token = "r1";
  http->answer("token", 200, tokens("a1", 30, "r2"));
  EXPECT_EQ(refresh(*login).value(), "a1");
  EXPECT_EQ(login->state.refresh_token, "r2");
  http->answer("token", 400, R"({"error":"invalid_grant"})");
  EXPECT_EQ(refresh(*login).error(), AccountError::not_signed_in());
  // Covers both store paths, the rotation to "r2" and the removal after the refused grant: without
  // an entry each succeeds at once and leaves no warning.
  EXPECT_EQ(store->calls().writes + store->calls().removes + store->calls().reads, 0u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LoginTest, ARefusedGrantSignsOutAndForgetsTheStoredSignIn) {
  auto login = signed_in_login("r1");
  // The first answer leaves a cached access token behind, so the checks below can show that the
  // refusal clears it along with the refresh token.
  http->answer("token", 200, tokens("a1", 30, std::nullopt));
  http->answer("token", 400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})");
  EXPECT_EQ(refresh(*login).value(), "a1");
  auto r = refresh(*login);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "not signed in");
  EXPECT_EQ(login->state.refresh_token, std::nullopt);
  EXPECT_EQ(login->state.access_token, std::nullopt);
  EXPECT_EQ(store->secret(kService, kUser), std::nullopt);
  // Signed out now: no further requests.
  EXPECT_EQ(refresh(*login).error(), AccountError::not_signed_in());
  // The third call stops at the missing refresh token, before any request is made.
  EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(LoginTest, AFailedDeletionStillSignsOut) {
  auto login = signed_in_login("r1");
  store->set_faults({.remove = "gone"});
  // The error code decides, not the HTTP status: `invalid_grant` with 401 signs out just as it
  // does with 400 in the test above.
  http->answer("token", 401, R"({"error":"invalid_grant"})");
  EXPECT_EQ(refresh(*login).error(), AccountError::not_signed_in());
  EXPECT_EQ(login->state.refresh_token, std::nullopt);
  // After a refused grant the result of the removal is dropped without a log line, unlike in
  // `sign_out`, which warns.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(LoginTest, OtherFailuresKeepTheSignIn) {
  auto login = signed_in_login("r1");
  // The three outcomes are used up in order, one for each refresh: a gateway error without JSON, a
  // refusal with a code other than `invalid_grant`, and a request that gets no answer.
  http->answer("token", 502, "<html>bad gateway</html>");
  http->answer("token", 400, R"({"error":"invalid_client"})");
  http->fail("token", "connection refused");
  auto bad_gateway = refresh(*login);
  EXPECT_EQ(bad_gateway.error().text(),
            "the identity provider is unavailable: the provider is unavailable: the token endpoint answered 502 Bad "
            "Gateway");
  EXPECT_EQ(refresh(*login).error().text(),
            "the identity provider is unavailable: the provider refused: invalid_client");
  EXPECT_EQ(refresh(*login).error().text(),
            "the identity provider is unavailable: the provider is unavailable: connection refused");
  // Only `invalid_grant` ends a sign-in; after anything else the same token can be tried again.
  EXPECT_EQ(login->state.refresh_token, "r1");
  EXPECT_EQ(store->secret_text(kService, kUser), "r1");
}

TEST_F(LoginTest, NobodySignedInMakesNoRequest) {
  auto login = load_stored_sign_in(provider(), entry(), unused_account_client());
  EXPECT_EQ(refresh(*login).error(), AccountError::not_signed_in());
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(LoginTest, ConcurrentCallersShareOneRefresh) {
  auto login = signed_in_login("r1");
  // Holds back the provider's answer, so the first refresh stays in flight, with `state_lock`
  // held, while the second caller arrives.
  auto release = http->hold_next("token");
  http->answer("token", 200, tokens("a1", 3600, "r2"));
  auto first = rt.spawn(refresh_sign_in(*login));
  auto second = rt.spawn(refresh_sign_in(*login));
  rt.run_until_idle();
  // The second caller is waiting for `state_lock` and has sent nothing. After the release it finds
  // "a1" in the cache, which is why one queued answer is enough for both.
  EXPECT_EQ(http->requests().size(), 1u);
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  release.send(base::Unit{});
  // The handles are passed as parameters, which the coroutine keeps in its own frame; captures
  // would live in the lambda object, which is a temporary here.
  auto both = rt.run([](base::JoinHandle<base::Result<std::string, AccountError>> a,
                        base::JoinHandle<base::Result<std::string, AccountError>> b) -> base::Task<std::string> {
    auto x = co_await a.join();
    auto y = co_await b.join();
    co_return x->value() + "," + y->value();
  }(std::move(first), std::move(second)));
  EXPECT_EQ(both.value(), "a1,a1");
  EXPECT_EQ(http->requests().size(), 1u);
}

// A keyring whose write waits for the user (a prompt), on the thread that
// makes the call, until the user answers or the call is stopped.
class PromptingSlot final : public platform::CredentialSlot {
 public:
  // Reads give "r1", so a login built on this slot starts signed in, and the later answer with
  // "r2" counts as a rotation that has to be written.
  base::Result<std::optional<std::vector<std::uint8_t>>, std::string> read(platform::CredentialCallStop*) override {
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'r', '1'});
  }
  base::Result<void, std::string> write(std::span<const std::uint8_t> secret,
                                        platform::CredentialCallStop* stop) override {
    if (stop) {
      // Set before the wait begins, so that a stop has something to wake. The action runs on the
      // thread that requests the stop and takes `mu` to change the flag that the waiting thread
      // checks.
      stop->set_action([this] {
        std::lock_guard lock(mu);
        stopped = true;
        cv.notify_all();
      });
    }
    base::Result<void, std::string> out;
    {
      std::unique_lock lock(mu);
      writing = true;
      cv.notify_all();
      // The condition looks at the flags, so an answer or a stop that comes before the wait starts
      // is not lost.
      cv.wait(lock, [&] { return answered || stopped; });
      // A stop wins when both flags are set, and `written` then stays as it was.
      if (stopped) {
        out = base::make_unexpected(std::string("stopped"));
      } else {
        written.assign(secret.begin(), secret.end());
      }
    }
    // The action points at this slot, so it is taken off before the call returns and a later
    // request no longer reaches it.
    if (stop) stop->set_action({});
    return out;
  }
  base::Result<void, std::string> remove(platform::CredentialCallStop*) override { return {}; }

  void wait_until_writing() {
    std::unique_lock lock(mu);
    // `writing` is never set back, so this marks the first write only; a slot serves one prompt.
    cv.wait(lock, [&] { return writing; });
  }
  void answer() {
    std::lock_guard lock(mu);
    answered = true;
    cv.notify_all();
  }

  // Guards the three flags and `written` between the thread inside `write` and the test's thread.
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool answered = false;
  bool stopped = false;
  std::string written;
};

TEST_F(LoginTest, AKeyringPromptHoldsUpNoOtherCaller) {
  auto slot = std::make_shared<PromptingSlot>();
  // The entry wraps the slot directly, so no store has to be opened.
  auto login = load_stored_sign_in(provider(), CredentialEntry{slot}, unused_account_client());
  http->answer("token", 200, tokens("a1", 3600, "r2"));
  auto rotating = rt.spawn(refresh_sign_in(*login));
  rt.run_until_idle();
  // An idle runtime only means that its tasks are waiting. The write runs on a pool thread, so the
  // test also waits until that thread has reached the prompt.
  slot->wait_until_writing();

  // The access token is known while the keyring still asks: another caller
  // gets it without waiting for the prompt.
  auto other = rt.run(refresh_sign_in(*login), TestRuntime::Time::frozen, 2s);
  // Served from the cache: the first refresh had set the token and released `state_lock` before it
  // began the store change. Only one answer was queued, so this call could not have fetched a
  // token of its own.
  EXPECT_EQ(other.value().value(), "a1");
  EXPECT_FALSE(rotating.is_finished());

  slot->answer();
  // The first caller returns only after its store change has ended, so "r2" must be in the slot by
  // the time of the last check.
  auto first = rt.run(rotating.join(), TestRuntime::Time::frozen, 5s);
  EXPECT_EQ(first.value().value().value(), "a1");
  EXPECT_EQ(slot->written, "r2");
}

// The sign-in cancelled, or the program quitting, while the keyring asks:
// the prompt ends with the caller and holds no thread.
TEST_F(LoginTest, AStoppedCallerEndsTheKeyringPrompt) {
  auto slot = std::make_shared<PromptingSlot>();
  auto login = load_stored_sign_in(provider(), CredentialEntry{slot}, unused_account_client());
  // Numbered without `state_lock`, which is fine only because no other task uses this login.
  auto keeping = rt.spawn(keep_sign_in(*login, next_store_change(*login, "r2")));
  rt.run_until_idle();
  slot->wait_until_writing();
  // Stopping unwinds the frame in `change_stored_token`, whose exit guard requests the stop; that
  // runs the slot's action and wakes the blocked write.
  keeping.stop();
  rt.run_until_idle();
  {
    std::unique_lock lock(slot->mu);
    // The stop is seen through the slot's own condition variable; the 5 second limit turns a
    // prompt that never ends into a failed check instead of a hang.
    EXPECT_TRUE(slot->cv.wait_for(lock, 5s, [&] { return slot->stopped; }));
  }
  rt.run_until_idle();
  EXPECT_TRUE(keeping.is_finished());
  // The stopped write reports an error and stores nothing.
  EXPECT_EQ(slot->written, "");
}

TEST_F(LoginTest, SignOutForgetsTheSignInEvenWhenTheStoreAndTheProviderFail) {
  auto login = signed_in_login("r-1");
  login->state.access_token = "a-1";
  login->state.access_expires = rt.clock().now() + 1h;
  // The entry never runs out by time, so an empty cache afterwards can only come from the
  // sign-out.
  login->scoped_tokens.entries["p"] = {ScopedToken{"scoped", {}, {}}, base::Clock::time_point::max()};
  store->set_faults({.remove = "locked"});
  http->answer("revoke", 503, "down");

  auto failed = rt.run(sign_out(*login));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->credential_kept);
  EXPECT_TRUE(failed->not_revoked);
  EXPECT_EQ(login->state.refresh_token, std::nullopt);
  EXPECT_EQ(login->state.access_token, std::nullopt);
  EXPECT_TRUE(login->scoped_tokens.entries.empty());
  // The request was sent although the removal had already failed: each step runs whatever became
  // of the one before it, and each failure sets its own flag.
  auto revoked = http->requests_to("revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].form_body, "client_id=desktop&token=r-1&token_type_hint=refresh_token");
  auto w = warnings();
  // The store's warning comes first, since the removal is tried before the revocation.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message, "the stored sign-in cannot be removed");
  EXPECT_EQ(w[0].text("error"), "the credential store failed: locked");
  EXPECT_EQ(w[1].message, "the sign-in could not be revoked at the provider");
  EXPECT_EQ(refresh(*login).error(), AccountError::not_signed_in());

  // Signed out already: the stored sign-in goes, nothing is given back.
  store->set_faults({});
  // The failed removal was change 1 and already counts as applied. This sign-out draws number 2,
  // so it is not skipped and the secret goes now that the fault is lifted.
  auto clean = rt.run(sign_out(*login));
  ASSERT_TRUE(clean.has_value());
  EXPECT_FALSE(clean->credential_kept || clean->not_revoked);
  EXPECT_EQ(store->secret(kService, kUser), std::nullopt);
  // Still the one request from the first sign-out, because that call had already taken the refresh
  // token out of the state.
  EXPECT_EQ(http->requests_to("revoke").size(), 1u);
}

}  // namespace
}  // namespace desktop_signin
