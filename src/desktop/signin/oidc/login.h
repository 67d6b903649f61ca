#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "account/v1/client.h"
#include "account/v1/project.h"
#include "base/async.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/signin/oidc/credential_entry.h"
#include "desktop/signin/oidc/token_grants.h"
#include "rest/service_error.h"

namespace desktop_signin {

// The sign-in in memory.
struct SignInState {
  std::optional<std::string> refresh_token;  // none: nobody is signed in
  std::optional<std::string> access_token;   // the cached access token
  // When the cached access token lapses, on the monotonic clock; set and
  // cleared together with `access_token`.
  base::Clock::time_point access_expires{};
};

// A project-scoped bearer token for the device service and the event bus,
// with the facts of its project.
struct ScopedToken {
  std::string token;  // the bearer credential
  account::v1::ProjectSummary project;
  // The instant just before the request was sent plus the answer's lifetime.
  base::Clock::time_point expires{};
  friend bool operator==(const ScopedToken&, const ScopedToken&) = default;
};

// The project-scoped tokens of the current sign-in, by project id as the
// callers give it. Read and changed only while holding `lock`, by
// `obtain_scoped_token` (desktop/signin/iam) and `clear_scoped_tokens`.
struct ScopedTokenCache {
  struct Entry {
    ScopedToken token;
    base::Clock::time_point reuse_until{};
  };
  base::AsyncMutex lock;
  std::unordered_map<std::string, Entry> entries;
};

// The process's one sign-in, shared by the controller, the service calls and
// the sign-in task.
//
// Lock order: `scoped_tokens.lock` first, `state_lock` inside it (a token
// exchange refreshes the access token). Sign-in and sign-out change `state`,
// let go of `state_lock`, and only then take `scoped_tokens.lock`, so no path
// holds `state_lock` while it waits for the cache.
struct Login {
  Login(OidcProvider p, account::v1::AccountClient a, std::optional<CredentialEntry> c, SignInState s)
      : provider(std::move(p)), account(std::move(a)), credential(std::move(c)), state(std::move(s)) {}
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  const OidcProvider provider;
  // The account service's client, without a bearer token: calls are made on
  // copies that carry the access token.
  const account::v1::AccountClient account;
  // None when the credential store could not be opened: the sign-in then
  // lasts until the process ends.
  const std::optional<CredentialEntry> credential;
  // Held across a refresh at the provider, so at most one is in flight;
  // `state` is read and changed only while holding it.
  base::AsyncMutex state_lock;
  SignInState state;
  // Emptied by a new sign-in and by sign-out.
  ScopedTokenCache scoped_tokens;
  // Changes of the stored sign-in: numbered under `state_lock` in the order
  // of the sign-ins they belong to, made in that order on the blocking pool
  // with only `stored.lock` held, so a keyring that asks the user holds up
  // the next store change and never a token refresh.
  struct StoredSignIn {
    base::AsyncMutex lock;
    std::uint64_t issued = 0;   // under `state_lock`
    std::uint64_t applied = 0;  // under `lock`
  } stored;
};

// One change of the stored sign-in: the refresh token to keep, or none to
// remove the stored one.
struct StoreChange {
  std::uint64_t number = 0;
  std::optional<std::string> refresh_token;
};

// An access token is handed out again only while more than this remains.
inline constexpr auto kAccessTokenMargin = std::chrono::seconds(60);

// Why no access token or project-scoped token came.
struct AccountError {
  enum class Kind {
    not_signed_in,                  // "not signed in"
    identity_provider_unavailable,  // "the identity provider is unavailable: " + detail
    service,                        // the account service failed: `service_error`'s text
  };
  Kind kind;
  std::string detail;
  std::optional<rest::ServiceError> service_error;  // Kind::service

  static AccountError not_signed_in() { return {Kind::not_signed_in, {}, std::nullopt}; }
  static AccountError identity_provider_unavailable(std::string d) {
    return {Kind::identity_provider_unavailable, std::move(d), std::nullopt};
  }
  static AccountError service(rest::ServiceError e) { return {Kind::service, {}, std::move(e)}; }
  std::string text() const;
  friend bool operator==(const AccountError&, const AccountError&) = default;
};

// The Login of this run, signed in with the stored refresh token when the
// entry holds one. Never fails: a store that cannot be read is logged and
// the run starts signed out.
std::shared_ptr<Login> load_stored_sign_in(OidcProvider provider, std::optional<CredentialEntry> credential,
                                           account::v1::AccountClient account);

// Numbers a change of the stored sign-in. Callers hold `state_lock`, so the
// numbers follow the order of the sign-ins the changes belong to.
StoreChange next_store_change(Login& login, std::optional<std::string> refresh_token);

// Makes the change on the blocking pool, after every change numbered before
// it; a change overtaken by a later one is skipped. Callers do not hold
// `state_lock`. Succeeds at once when there is no credential store.
base::Task<base::Result<void, CredentialStoreError>> store_sign_in(Login& login, StoreChange change);

// Keeps the refresh token for the next start; a failure is only logged.
base::Task<void> keep_sign_in(Login& login, StoreChange change);

// The current access token: the cached one while it has more than the margin
// left, else a fresh one from the refresh grant. A provider that no longer
// accepts the grant signs the user out here and removes the stored sign-in.
base::Task<base::Result<std::string, AccountError>> refresh_sign_in(Login& login);

// Forgets every project-scoped token. Callers do not hold `state_lock`.
base::Task<void> clear_scoped_tokens(Login& login);

// What a sign-out could not finish; the sign-in is gone from this run in
// any case.
struct SignOutOutcome {
  bool credential_kept = false;  // the stored sign-in could not be removed
  bool not_revoked = false;      // the provider did not take the sign-in back
};

// Signs out: forgets the tokens (the access token and the refresh token under
// `state_lock`, then the project-scoped tokens), removes the stored sign-in
// and gives the refresh token back to the provider. Failures of the last two
// are logged and reported; the sign-out happens in any case.
base::Task<SignOutOutcome> sign_out(Login& login);

}  // namespace desktop_signin
