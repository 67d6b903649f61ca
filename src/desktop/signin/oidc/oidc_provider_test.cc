// The sign-in against a real OpenID Connect provider (oidc-provider from
// npm, run by node on 127.0.0.1), with a scripted browser that follows its
// redirects back to our loopback listener.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "base/testing/test_runtime.h"
#include "desktop/signin/oidc/authorization_request.h"
#include "desktop/signin/oidc/callback_server.h"
#include "desktop/signin/oidc/provider_http_client.h"
#include "desktop/signin/oidc/sign_in.h"
#include "desktop/signin/oidc/testing/curl_browser.h"
#include "platform/credentials/memory_credential_store.h"

// Passed to posix_spawnp unchanged, so node inherits the test process's environment.
extern char** environ;

namespace desktop_signin {
namespace {

// The account service is not called by these tests.
account::v1::AccountClient unused_account_client() {
  return account::v1::AccountClient(nullptr, "https://account.example.com");
}

using base::testing::TestRuntime;
using platform::testing::MemoryCredentialStore;
using testing::CurlBrowser;
using namespace std::chrono_literals;

// Goes to the node script as an argument, to the provider and to the credential entry, so the
// three agree. SignsInAndRefreshesWithRotation spells the same text out in the address it expects.
constexpr const char* kClientId = "norla-desktop";
// stored() looks under this name, so it has to equal the service that open_credential_entry uses.
constexpr const char* kService = "net.marquen.norla-desktop";

// The node process; it ends when its standard input closes, and is killed
// at the latest when this object goes.
class IdentityProvider {
 public:
  // A fatal gtest assertion cannot be used in a constructor, so a failure here just leaves issuer_
  // empty and SetUp reports it.
  IdentityProvider() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends become the child's standard input and output, and only then does closefrom
    // drop its other descriptors. Without closefrom the child would keep its own copy of in[1] and
    // would not see its input end when the parent closes it.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string script = std::string(NORLA_TESTING_DIR) + "/oidc/identity_provider.mjs";
    char node[] = "node";
    std::string client = kClientId;
    char* argv[] = {node, script.data(), client.data(), nullptr};
    int err = posix_spawnp(&pid_, node, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1], the read below would not reach end
    // of file when node dies before printing a line.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (err != 0) {
      // Zero tells the destructor that there is no child to signal or wait for.
      pid_ = 0;
      close(out[0]);
      return;
    }
    // The loop blocks until the script has printed its first line or closed its output, so a found
    // issuer also means that the script has got that far.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    auto start = line.find("\"issuer\":\"");
    if (start != std::string::npos) {
      start += 10;
      issuer_ = line.substr(start, line.find('"', start) - start);
    }
  }
  ~IdentityProvider() {
    if (stdin_ >= 0) close(stdin_);
    // The check matters because kill with pid 0 would signal the test's own process group. waitpid
    // blocks until the child has ended and reaps it.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& issuer() const { return issuer_; }

  // Sets how the next logins go (see the script).
  void configure(const std::string& json) {
    // CURLOPT_POSTFIELDS makes this a POST and keeps a pointer to the text, which outlives the
    // transfer. The handle is cleaned up before the assertions because a failing ASSERT returns at
    // once, from this method though not from its caller.
    CURL* curl = curl_easy_init();
    std::string url = issuer_ + "/test/next";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK);
    ASSERT_EQ(status, 204);
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string issuer_;
};

// One provider process serves the whole suite, while each test gets its own runtime, store and
// Login. The runtime is declared first and so destroyed last, after the Login whose HTTP client
// was created on its executor.
struct OidcProviderTest : ::testing::Test {
  static inline std::unique_ptr<IdentityProvider> idp;
  TestRuntime rt;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<Login> login;

  static void SetUpTestSuite() { idp = std::make_unique<IdentityProvider>(); }
  static void TearDownTestSuite() { idp.reset(); }

  void SetUp() override {
    ASSERT_FALSE(idp->issuer().empty()) << "the identity provider did not start (is testing/node_modules there?)";
    // Undoes what an earlier test configured, since the process is shared. The 3600 seconds are
    // the lifetime that the tests' rt.advance calls count on.
    idp->configure(R"({"decline":false,"issue_refresh":true,"access_ttl":3600})");
    // Trailing slashes in the setting are not part of the endpoints.
    auto client = http::HttpClient::create(rt.executor(), {.user_agent = "marquen-norla-desktop/0.1.4"});
    ASSERT_TRUE(client.has_value()) << client.error();
    OidcProvider provider = make_oidc_provider(idp->issuer() + "//", kClientId, std::move(*client));
    // The entry is opened under the issuer without the added slashes, which is also the name
    // stored() builds.
    login = load_stored_sign_in(std::move(provider), *open_credential_entry(*store, idp->issuer(), kClientId),
                                unused_account_client());
  }

  std::optional<std::string> stored() { return store->secret_text(kService, std::string(kClientId) + " " + idp->issuer()); }

  struct Attempt {
    base::Result<void, SignInFlowError> result;
    std::vector<CurlBrowser::Visit> visits;
  };
  Attempt sign_in_with(std::shared_ptr<CurlBrowser> browser) {
    // The outer result tells whether the run finished, the inner one how the sign-in ended. No
    // browser_failed callback is set.
    auto r = rt.run(run_sign_in({login, browser, {}}), TestRuntime::Time::frozen);
    EXPECT_TRUE(r.has_value());
    return {std::move(*r), browser->finish()};
  }
  Attempt sign_in() { return sign_in_with(std::make_shared<CurlBrowser>()); }

  base::Result<std::string, AccountError> refresh() {
    // Unwraps the run's own result only; the refresh's error stays inside for the test to check.
    return rt.run(refresh_sign_in(*login), TestRuntime::Time::frozen).value();
  }
  std::optional<std::string> refresh_token() { return login->state.refresh_token; }
};

TEST_F(OidcProviderTest, SignsInAndRefreshesWithRotation) {
  auto attempt = sign_in();
  ASSERT_TRUE(attempt.result.has_value()) << static_cast<int>(attempt.result.error().kind);
  ASSERT_EQ(attempt.visits.size(), 1u);
  const auto& visit = attempt.visits[0];
  EXPECT_EQ(visit.error, "");
  EXPECT_EQ(visit.status, 200);
  EXPECT_TRUE(visit.final_url.starts_with("http://127.0.0.1:")) << visit.final_url;
  EXPECT_EQ(visit.body, callback_page(CallbackPage::success));
  // There is one slash after the issuer, although SetUp configured it with two at its end.
  EXPECT_TRUE(visit.opened.starts_with(idp->issuer() + "/protocol/openid-connect/auth?client_id=norla-desktop&"));

  auto first_refresh = refresh_token();
  ASSERT_TRUE(first_refresh.has_value());
  EXPECT_EQ(stored(), first_refresh);
  auto access = login->state.access_token;
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(refresh().value(), *access) << "a fresh access token is reused";

  // 3600 - 3541 leaves 59 seconds, which is already too little for the access token to be reused,
  // so this refresh goes to the provider.
  rt.advance(3541s);  // 59 seconds left
  auto renewed = refresh();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_NE(*renewed, *access);
  EXPECT_NE(refresh_token(), first_refresh) << "the provider rotates refresh tokens of public clients";
  EXPECT_EQ(stored(), refresh_token());
  EXPECT_EQ(refresh().value(), *renewed);
}

// A desktop whose opener fails, as one refusing to start the browser here.
class UnopenableBrowser final : public platform::Browser {
 public:
  base::Task<base::Result<void, std::string>> open(std::string) override {
    co_return base::make_unexpected(std::string("xdg-open exited with status 4"));
  }
};

TEST_F(OidcProviderTest, TheSignInPageOpenedByHandSignsIn) {
  auto by_hand = std::make_shared<CurlBrowser>();
  SignInContext context{login, std::make_shared<UnopenableBrowser>(), {}};
  context.browser_failed = [this, by_hand](SignInBrowserFailed failed) {
    // Spawned, not awaited: run_sign_in calls this before it begins to accept, so the page has to
    // load beside the flow and not within the callback.
    base::spawn_detached(rt.executor(), by_hand->open(std::move(failed.address)));
  };
  auto r = rt.run(run_sign_in(std::move(context)), TestRuntime::Time::frozen);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << static_cast<int>(r->error().kind);
  auto visits = by_hand->finish();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].body, callback_page(CallbackPage::success));
  ASSERT_TRUE(refresh_token().has_value());
  EXPECT_EQ(stored(), refresh_token());
}

TEST_F(OidcProviderTest, ARevokedSignInIsForgottenAtTheNextRefresh) {
  ASSERT_TRUE(sign_in().result.has_value());
  // Revokes at the provider directly, so the Login still holds the token and learns of the
  // revocation from its next refresh.
  auto revoked = rt.run(revoke_refresh_token(login->provider, *refresh_token()), TestRuntime::Time::frozen);
  ASSERT_TRUE(revoked->has_value()) << revoked->error().text();
  // Uses up the access token's whole lifetime; otherwise refresh() would hand it out again without
  // asking the provider.
  rt.advance(3600s);
  EXPECT_EQ(refresh().error(), AccountError::not_signed_in());
  EXPECT_EQ(refresh_token(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(OidcProviderTest, ASecondSignInRevokesTheFirst) {
  ASSERT_TRUE(sign_in().result.has_value());
  auto first = *refresh_token();
  ASSERT_TRUE(sign_in().result.has_value());
  auto second = *refresh_token();
  EXPECT_NE(first, second);
  EXPECT_EQ(stored(), second);

  // Asks the provider directly with the replaced token, because the Login no longer holds it.
  auto old = rt.run(request_token(login->provider, {{"grant_type", "refresh_token"},
                                                    {"client_id", kClientId},
                                                    {"refresh_token", first}}),
                    TestRuntime::Time::frozen);
  ASSERT_FALSE(old->has_value());
  EXPECT_EQ(old->error(), TokenGrantError::invalid_grant());
  // Expires the second access token, so the refresh has to prove that the second refresh token
  // still works.
  rt.advance(3600s);
  EXPECT_TRUE(refresh().has_value()) << "the second sign-in is untouched";
}

TEST_F(OidcProviderTest, AVerifierThatDoesNotMatchIsRefused) {
  ASSERT_TRUE(sign_in().result.has_value());
  auto before = refresh_token();
  // The browser's request carries the challenge of another verifier.
  auto browser = std::make_shared<CurlBrowser>([](std::string url) {
    // Replaces the value up to the next ampersand and keeps the rest: a=1&code_challenge=old&b=2
    // keeps a and b. The equals sign in the search text keeps it from matching
    // code_challenge_method. Another parameter must follow, or the last substr would throw.
    auto at = url.find("code_challenge=");
    auto end = url.find('&', at);
    return url.substr(0, at) + "code_challenge=" + code_challenge_s256("another-verifier-of-forty-three-characters") +
           url.substr(end);
  });
  auto attempt = sign_in_with(browser);
  ASSERT_FALSE(attempt.result.has_value());
  EXPECT_EQ(attempt.result.error().kind, SignInFlowError::Kind::grant);
  EXPECT_EQ(attempt.result.error().grant, TokenGrantError::invalid_grant());
  EXPECT_EQ(attempt.visits[0].body, callback_page(CallbackPage::success)) << "the code itself came back";
  EXPECT_EQ(refresh_token(), before);
  EXPECT_EQ(stored(), before);
}

TEST_F(OidcProviderTest, ADeclinedLoginEndsTheSignIn) {
  idp->configure(R"({"decline":true})");
  auto attempt = sign_in();
  ASSERT_FALSE(attempt.result.has_value());
  EXPECT_EQ(attempt.result.error().kind, SignInFlowError::Kind::declined);
  EXPECT_EQ(attempt.visits[0].body, callback_page(CallbackPage::declined));
  EXPECT_EQ(refresh_token(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(OidcProviderTest, ASignInWithoutARefreshTokenIsNotKept) {
  idp->configure(R"({"issue_refresh":false})");
  auto attempt = sign_in();
  ASSERT_FALSE(attempt.result.has_value());
  // This error is made by run_sign_in itself after an exchange that succeeded; the access token
  // that came with it is dropped too.
  EXPECT_EQ(attempt.result.error().grant, TokenGrantError::refused("no refresh token was issued"));
  EXPECT_EQ(login->state.access_token, std::nullopt);
  EXPECT_EQ(refresh_token(), std::nullopt);
  // Counting writes also rules out a token that was stored and then removed again.
  EXPECT_EQ(store->calls().writes, 0u);
}

}  // namespace
}  // namespace desktop_signin
