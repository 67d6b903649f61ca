#pragma once

#include <chrono>
#include <string>

#include "account/v1/client.h"
#include "base/async.h"
#include "base/result.h"
#include "desktop/signin/oidc/login.h"
#include "rest/service_error.h"

// Project-scoped bearer tokens for the device service and the event bus,
// exchanged at the account service for the user's access token and kept in
// the Login's cache for half of their remaining life.
namespace desktop_signin {

// The account service's request runs while every other exchange waits
// behind it, so it gets the same bound as a grant at the identity provider.
inline constexpr auto kScopedTokenRequestLimit = std::chrono::seconds(20);

// The one exchange, with no cache: POSTs for `project_id` with the access
// token, bounded by `kScopedTokenRequestLimit`. An answer outside the
// client's contract is logged under "desktop_account::iam".
base::Task<base::Result<ScopedToken, rest::ServiceError>> request_scoped_token(account::v1::AccountClient account,
                                                                               std::string access_token,
                                                                               std::string project_id);

// A cached token of `project_id` while it is in its reuse period, else a new
// exchange. All exchanges, for all projects, run one at a time in arrival
// order under the cache's lock, so callers that waited behind an exchange
// for their project take its result. Nothing is cached on failure. Takes
// `login.state_lock` inside the cache's lock (through `refresh_sign_in`).
base::Task<base::Result<ScopedToken, AccountError>> obtain_scoped_token(Login& login, std::string project_id);

}  // namespace desktop_signin
