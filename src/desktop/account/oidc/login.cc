/*
 * Hands out access tokens for one shared sign-in and renews them at the identity provider. Loading
 * fills the state from the credential store; a refresh then answers from the cached token or uses
 * the refresh token to get a new one. A changed refresh token is written to the store as well as
 * to memory.
 */
#include "desktop/account/oidc/login.h"

#include "base/log.h"

namespace desktop_account {
namespace {
constexpr std::string_view kTarget = "desktop_account::login";
}  // namespace

std::string AccountError::text() const {
  if (kind == Kind::not_signed_in) return "not signed in";
  return "the identity provider is unavailable: " + detail;
}

std::shared_ptr<Login> load_stored_sign_in(OidcProvider provider, std::optional<CredentialEntry> credential) {
  SignInState state;
  if (credential) {
    auto stored = read_stored_credential(*credential);
    if (stored) {
      state.refresh_token = std::move(*stored);
    } else {
      base::log::warn(kTarget, "the stored sign-in cannot be read", {{"error", stored.error().text()}});
    }
  }
  return std::make_shared<Login>(std::move(provider), std::move(credential), std::move(state));
}

void keep_sign_in(const Login& login, std::string_view refresh_token) {
  if (!login.credential) return;
  auto written = write_stored_credential(*login.credential, refresh_token);
  if (!written) {
    base::log::warn(kTarget, "the sign-in cannot be kept for the next start", {{"error", written.error().text()}});
  }
}

base::Task<base::Result<std::string, AccountError>> refresh_sign_in(Login& login) {
  // Taken before the cache is looked at, so a caller that waited out another's refresh can use the
  // new token instead of sending its own request.
  auto guard = co_await login.state_lock.lock();
  auto ex = co_await base::asio::this_coro::executor;
  SignInState& state = login.state;
  // With the 60 second margin, a token lapsing at 3600 s is reused at 3539 s; at 3540 s the two
  // sides are equal and a refresh follows.
  if (state.access_token && base::clock_of(ex).now() + kAccessTokenMargin < state.access_expires) {
    co_return *state.access_token;
  }
  if (!state.refresh_token) co_return base::make_unexpected(AccountError::not_signed_in());

  auto tokens = co_await request_token(login.provider, {{"grant_type", "refresh_token"},
                                                        {"client_id", login.provider.client_id()},
                                                        {"refresh_token", *state.refresh_token}});
  if (!tokens) {
    if (tokens.error().kind == TokenGrantError::Kind::invalid_grant) {
      state = SignInState{};
      // The caller learns "not signed in" either way; a stored token that
      // survives is refused again at the next start.
      if (login.credential) (void)delete_stored_credential(*login.credential);
      co_return base::make_unexpected(AccountError::not_signed_in());
    }
    // Other failures leave the state alone, so a later call can try the same refresh token again.
    co_return base::make_unexpected(AccountError::identity_provider_unavailable(tokens.error().text()));
  }
  if (tokens->refresh_token && tokens->refresh_token != state.refresh_token) {
    // Written out before the next line moves the string away.
    keep_sign_in(login, *tokens->refresh_token);
    state.refresh_token = std::move(tokens->refresh_token);
  }
  // Copied, because the return below moves the same string out.
  state.access_token = tokens->access_token;
  state.access_expires = tokens->expires_at;
  co_return std::move(tokens->access_token);
}

}  // namespace desktop_account
