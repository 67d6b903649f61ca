#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "account/v1/client.h"
#include "base/async.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/account/oidc/login.h"
#include "rest/service_error.h"

// Project-scoped bearer tokens for the device service and the event bus,
// exchanged at the account service for the user's access token and kept for
// half of their remaining life.
namespace desktop_account {

// The account service's request runs while every other exchange waits
// behind it, so it gets the same bound as a grant at the identity provider.
inline constexpr auto kScopedTokenRequestLimit = std::chrono::seconds(20);

struct ScopedToken {
  std::string token;  // the bearer credential
  account::v1::ProjectSummary project;
  // The instant just before the request was sent plus the answer's lifetime.
  base::Clock::time_point expires{};
  friend bool operator==(const ScopedToken&, const ScopedToken&) = default;
};

// Why no token came: the sign-in failed, or the account service did.
struct ScopedTokenError {
  std::variant<AccountError, rest::ServiceError> cause;

  const AccountError* account() const { return std::get_if<AccountError>(&cause); }
  const rest::ServiceError* service() const { return std::get_if<rest::ServiceError>(&cause); }
  std::string text() const;
};

// The one exchange, with no cache: POSTs for `project_id` with the access
// token, bounded by `kScopedTokenRequestLimit`.
base::Task<base::Result<ScopedToken, rest::ServiceError>> request_scoped_token(account::v1::AccountClient account,
                                                                               std::string access_token,
                                                                               std::string project_id);

// The cache in front of the exchange. Shared by every task of the process;
// all exchanges, for all projects, run one at a time in arrival order, so
// callers that wait behind an exchange for their project take its result.
class ScopedTokens {
 public:
  // `account` carries no bearer token of its own.
  explicit ScopedTokens(account::v1::AccountClient account) : account_(std::move(account)) {}
  ScopedTokens(const ScopedTokens&) = delete;
  ScopedTokens& operator=(const ScopedTokens&) = delete;

  // A cached token while it is in its reuse period, else a new exchange.
  // Nothing is cached on failure. Takes `login.state_lock` inside its own
  // lock (through `refresh_sign_in`), never the other way round.
  base::Task<base::Result<ScopedToken, ScopedTokenError>> obtain(Login& login, std::string project_id);

  // Forgets every token; after a new sign-in or a sign-out, once the
  // caller has let go of `login.state_lock`.
  base::Task<void> clear();

 private:
  struct Entry {
    ScopedToken token;
    base::Clock::time_point reuse_until;
  };

  const account::v1::AccountClient account_;
  base::AsyncMutex lock_;
  std::unordered_map<std::string, Entry> entries_;  // by the project id as given
};

}  // namespace desktop_account
