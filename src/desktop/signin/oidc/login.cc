/*
 * Keeps the process's sign-in usable: loads the stored refresh token, trades it for access tokens,
 * and takes everything down again at sign-out. The state in memory changes first, under
 * `state_lock`, and the matching store change gets its number under that same lock. The store
 * itself is touched only after the lock is released, through `store_sign_in`, which uses the
 * numbers to drop changes that arrive late. Blocking store calls made after the start run on the
 * blocking pool, so a keyring prompt delays other store changes but not callers who want a token.
 */
#include "desktop/signin/oidc/login.h"

#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "base/oneshot.h"

namespace desktop_signin {
namespace {
constexpr std::string_view kTarget = "desktop_account::login";
}  // namespace

std::string AccountError::text() const {
  switch (kind) {
    case Kind::not_signed_in:
      return "not signed in";
    case Kind::identity_provider_unavailable:
      return "the identity provider is unavailable: " + detail;
    case Kind::service:
      break;
  }
  // Only `Kind::service` gets here; without a service error the text falls back to `detail`.
  return service_error ? service_error->text() : detail;
}

std::shared_ptr<Login> load_stored_sign_in(OidcProvider provider, std::optional<CredentialEntry> credential,
                                           account::v1::AccountClient account) {
  SignInState state;
  if (credential) {
    // Runs on the calling thread and passes no stop, so a keyring prompt here holds up the caller
    // until it is answered.
    auto stored = read_stored_credential(*credential);
    if (stored) {
      state.refresh_token = std::move(*stored);
    } else {
      base::log::warn(kTarget, "the stored sign-in cannot be read", {{"error", stored.error().text()}});
    }
  }
  return std::make_shared<Login>(std::move(provider), std::move(account), std::move(credential), std::move(state));
}

StoreChange next_store_change(Login& login, std::optional<std::string> refresh_token) {
  // Counting up before use makes the first number 1, which is above the initial `applied` of 0; a
  // change numbered 0 would be skipped as already made.
  return StoreChange{++login.stored.issued, std::move(refresh_token)};
}

namespace {

// Writes or removes the stored token on the blocking pool. The store waits
// for the person while it shows a keyring prompt; a stopped caller (the
// sign-in cancelled, the program quitting) stops that wait too, so that no
// thread of the pool is held until the person answers.
base::Task<base::Result<void, CredentialStoreError>> change_stored_token(CredentialEntry entry,
                                                                        std::optional<std::string> token) {
  using Outcome = base::Result<void, CredentialStoreError>;
  // Shared between this frame and the pool's job, because a stopped caller's frame can be gone
  // while the job is still inside the store call.
  auto stop = std::make_shared<platform::CredentialCallStop>();
  auto [tx, rx] = base::reply_channel<Outcome>();
  auto ex = co_await base::asio::this_coro::executor;
  base::blocking_pool_of(ex).submit(
      [entry = std::move(entry), token = std::move(token), stop, tx = std::move(tx)]() mutable {
        tx.send(token ? write_stored_credential(entry, *token, stop.get())
                      : delete_stored_credential(entry, stop.get()));
      });
  // Requested when this frame unwinds, stopped or not: after the call has
  // ended it does nothing.
  struct StopOnExit {
    std::shared_ptr<platform::CredentialCallStop> stop;
    ~StopOnExit() { stop->request(); }
  } stop_on_exit{stop};
  auto outcome = co_await rx.recv();
  // No outcome means the job went away without sending one; the caller gets this as an ordinary
  // store failure.
  if (!outcome) co_return base::make_unexpected(CredentialStoreError{"the call was not run"});
  co_return std::move(*outcome);
}

}  // namespace

base::Task<base::Result<void, CredentialStoreError>> store_sign_in(Login& login, StoreChange change) {
  if (!login.credential) co_return base::Result<void, CredentialStoreError>{};
  // Held until the store call has ended, so two changes never run in the store at once.
  auto guard = co_await login.stored.lock.lock();
  // Lock order need not match number order. If change 2 gets the lock first, `applied` becomes 2,
  // and change 1 then finds 1 <= 2 and returns success without touching the store; otherwise an
  // old token would overwrite the newer one.
  if (change.number <= login.stored.applied) co_return base::Result<void, CredentialStoreError>{};
  // Set before the call, so a change that fails still counts and an older one cannot slip in after
  // it.
  login.stored.applied = change.number;
  co_return co_await change_stored_token(*login.credential, std::move(change.refresh_token));
}

base::Task<void> keep_sign_in(Login& login, StoreChange change) {
  auto written = co_await store_sign_in(login, std::move(change));
  if (!written) {
    base::log::warn(kTarget, "the sign-in cannot be kept for the next start", {{"error", written.error().text()}});
  }
}

base::Task<base::Result<std::string, AccountError>> refresh_sign_in(Login& login) {
  auto guard = co_await login.state_lock.lock();
  auto ex = co_await base::asio::this_coro::executor;
  SignInState& state = login.state;
  // With the 60 second margin, a token valid for 300 seconds is reused while fewer than 240 have
  // passed. A caller that waited for the lock during someone else's refresh finds the new token
  // here.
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
      // Numbered before the lock is released, so a sign-in that follows gets a higher number and
      // this removal cannot erase its token.
      StoreChange forget = next_store_change(login, std::nullopt);
      guard.unlock();
      // The caller learns "not signed in" either way; a stored token that
      // survives is refused again at the next start.
      (void)co_await store_sign_in(login, std::move(forget));
      co_return base::make_unexpected(AccountError::not_signed_in());
    }
    co_return base::make_unexpected(AccountError::identity_provider_unavailable(tokens.error().text()));
  }
  std::optional<StoreChange> keep;
  // An answer without a refresh token leaves the old one in use, and one that repeats the current
  // token causes no store write.
  if (tokens->refresh_token && tokens->refresh_token != state.refresh_token) {
    keep = next_store_change(login, tokens->refresh_token);
    state.refresh_token = std::move(tokens->refresh_token);
  }
  // Copied, since the answer's own string is returned below after the lock is gone, when `state`
  // may no longer be read.
  state.access_token = tokens->access_token;
  state.access_expires = tokens->expires_at;
  guard.unlock();
  if (keep) co_await keep_sign_in(login, std::move(*keep));
  co_return std::move(tokens->access_token);
}

base::Task<void> clear_scoped_tokens(Login& login) {
  auto guard = co_await login.scoped_tokens.lock.lock();
  login.scoped_tokens.entries.clear();
}

base::Task<SignOutOutcome> sign_out(Login& login) {
  std::optional<std::string> refresh_token;
  StoreChange forget;
  {
    auto guard = co_await login.state_lock.lock();
    // Taken out rather than just cleared, because the provider needs the token for the revocation
    // further down.
    refresh_token = std::exchange(login.state.refresh_token, std::nullopt);
    login.state.access_token.reset();
    login.state.access_expires = {};
    forget = next_store_change(login, std::nullopt);
  }
  // Comes after the block that holds `state_lock`, as the lock order demands; taking the cache's
  // lock inside it could deadlock with a token exchange.
  co_await clear_scoped_tokens(login);
  SignOutOutcome outcome;
  if (auto deleted = co_await store_sign_in(login, std::move(forget)); !deleted) {
    outcome.credential_kept = true;
    base::log::warn(kTarget, "the stored sign-in cannot be removed", {{"error", deleted.error().text()}});
  }
  // Nothing to revoke when nobody was signed in. A failed removal above does not keep this step
  // from running.
  if (refresh_token) {
    auto revoked = co_await revoke_refresh_token(login.provider, std::move(*refresh_token));
    if (!revoked) {
      outcome.not_revoked = true;
      base::log::warn(kTarget, "the sign-in could not be revoked at the provider", {{"error", revoked.error().text()}});
    }
  }
  co_return outcome;
}

}  // namespace desktop_signin
