#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/account/oidc/credential_entry.h"
#include "desktop/account/oidc/token_grants.h"

namespace desktop_account {

// The sign-in in memory.
struct SignInState {
  std::optional<std::string> refresh_token;  // none: nobody is signed in
  std::optional<std::string> access_token;   // the cached access token
  // When the cached access token lapses, on the monotonic clock; set and
  // cleared together with `access_token`.
  base::Clock::time_point access_expires{};
};

// The process's one sign-in, shared by the controller, the service calls and
// the sign-in task.
struct Login {
  Login(OidcProvider p, std::optional<CredentialEntry> c, SignInState s)
      : provider(std::move(p)), credential(std::move(c)), state(std::move(s)) {}
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  const OidcProvider provider;
  // None when the credential store could not be opened: the sign-in then
  // lasts until the process ends.
  const std::optional<CredentialEntry> credential;
  // Held across a refresh at the provider, so at most one is in flight;
  // `state` is read and changed only while holding it.
  base::AsyncMutex state_lock;
  SignInState state;
};

// An access token is handed out again only while more than this remains.
inline constexpr auto kAccessTokenMargin = std::chrono::seconds(60);

struct AccountError {
  enum class Kind {
    not_signed_in,                  // "not signed in"
    identity_provider_unavailable,  // "the identity provider is unavailable: " + detail
  };
  Kind kind;
  std::string detail;

  static AccountError not_signed_in() { return {Kind::not_signed_in, {}}; }
  static AccountError identity_provider_unavailable(std::string d) {
    return {Kind::identity_provider_unavailable, std::move(d)};
  }
  std::string text() const;
  friend bool operator==(const AccountError&, const AccountError&) = default;
};

// The Login of this run, signed in with the stored refresh token when the
// entry holds one. Never fails: a store that cannot be read is logged and
// the run starts signed out.
std::shared_ptr<Login> load_stored_sign_in(OidcProvider provider, std::optional<CredentialEntry> credential);

// Writes the refresh token to the entry for the next start; a failure is
// only logged. Callers hold `state_lock`, so that writes of the store follow
// the order of the sign-ins they belong to.
void keep_sign_in(const Login& login, std::string_view refresh_token);

// The current access token: the cached one while it has more than the margin
// left, else a fresh one from the refresh grant. A provider that no longer
// accepts the grant signs the user out here and removes the stored sign-in.
base::Task<base::Result<std::string, AccountError>> refresh_sign_in(Login& login);

}  // namespace desktop_account
