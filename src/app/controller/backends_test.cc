/*
 * Runs a sign-out against an in-memory credential store and a fake provider, and checks that it
 * clears the tokens and reports what went wrong. Each table row picks the store's fault and the
 * provider's answer, then LoginAccountServices::sign_out runs on a test runtime. The returned
 * flags, the tokens left in the Login, the posted form and the number of captured log events are
 * compared with the row.
 */
#include "app/controller/backends.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/signin/oidc/login.h"
#include "platform/credentials/memory_credential_store.h"

namespace app::controller {
namespace {

// The provider's revocation endpoint: answers with `status`, or not at all.
class RevocationEndpoint final : public desktop_signin::ProviderHttp {
 public:
  explicit RevocationEndpoint(std::optional<std::uint16_t> status) : status_(status) {}
  base::Task<base::Result<desktop_signin::ProviderResponse, std::string>> post_form(
      desktop_signin::ProviderRequest request) override {
    // The request is recorded before the status is looked at, so an attempt that gets no answer
    // still counts in posted.
    posted.push_back(std::move(request));
    if (!status_) co_return base::make_unexpected(std::string("connection refused"));
    co_return desktop_signin::ProviderResponse{*status_, {}};
  }
  std::vector<desktop_signin::ProviderRequest> posted;

 private:
  std::optional<std::uint16_t> status_;
};

// The sign-out forgets the sign-in whatever fails, and says what did.
TEST(LoginAccountServices, SignOutReportsWhatItCouldNotFinish) {
  struct Case {
    const char* name;
    std::optional<std::string> remove_fault;
    std::optional<std::uint16_t> revocation;
    // The first flag stands for the store and the second for the provider: {true, false} goes with
    // a locked store and a 200.
    SignOutWarnings warnings;
    std::size_t warned;
  } cases[] = {
      {"everything done", std::nullopt, 200, {}, 0},
      {"the store keeps the sign-in", "locked keyring", 200, {true, false}, 1},
      {"the provider is unreachable", std::nullopt, std::nullopt, {false, true}, 1},
      {"neither", "locked keyring", 503, {true, true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TestRuntime rt;
    base::testing::LogCapture logs(base::log::Level::warn);
    auto store = std::make_shared<platform::testing::MemoryCredentialStore>();
    auto entry = desktop_signin::open_credential_entry(*store, "https://id.test", "desktop");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(desktop_signin::write_stored_credential(*entry, "refresh"));
    // Set after the write above, so that the entry exists and only its removal fails.
    store->set_faults({.remove = c.remove_fault});
    auto provider = std::make_shared<RevocationEndpoint>(c.revocation);
    auto login = std::make_shared<desktop_signin::Login>(
        desktop_signin::OidcProvider("https://id.test", "desktop", provider),
        account::v1::AccountClient(nullptr, "https://account.test"), *entry,
        desktop_signin::SignInState{"refresh", "access", rt.clock().now() + std::chrono::hours(1)});
    LoginAccountServices services(AccountBackendParts{rt.executor(), login, nullptr, Config::defaults(), nullptr});

    auto warnings = rt.run(services.sign_out());
    ASSERT_TRUE(warnings);
    EXPECT_EQ(*warnings, c.warnings);
    EXPECT_FALSE(login->state.refresh_token.has_value());
    EXPECT_FALSE(login->state.access_token.has_value());
    // The revocation is posted once in each row, also where the store could not remove the entry.
    ASSERT_EQ(provider->posted.size(), 1u);
    EXPECT_NE(provider->posted[0].form_body.find("token=refresh"), std::string::npos);
    EXPECT_EQ(logs.events().size(), c.warned);
  }
}

}  // namespace
}  // namespace app::controller
