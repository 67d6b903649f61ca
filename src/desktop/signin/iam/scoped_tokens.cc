/*
 * Exchanges the user's access token for a token scoped to one project and caches it by project id.
 * obtain_scoped_token holds the cache's lock from the lookup to the insert, with the sign-in
 * refresh and request_scoped_token in between, so the next caller looks only once that exchange is
 * over. Errors return before the insert.
 */
#include "desktop/signin/iam/scoped_tokens.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/race.h"
#include "rest/service_result.h"

namespace desktop_signin {

namespace {

constexpr std::string_view kTarget = "desktop_account::iam";

// `start` plus `seconds`, never before `start` and clamped to the clock's
// range.
base::Clock::time_point expiry(base::Clock::time_point start, std::int64_t seconds) {
  using D = base::Clock::duration;
  // Whole seconds left up to the clock's maximum. Clamping before the cast keeps the sum from
  // overflowing: 3600 gives start + 3600 s, -5 gives `start`.
  const std::int64_t room =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::time_point::max() - start).count();
  return start + std::chrono::duration_cast<D>(std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, room)));
}

}  // namespace

base::Task<base::Result<ScopedToken, rest::ServiceError>> request_scoped_token(account::v1::AccountClient account,
                                                                               std::string access_token,
                                                                               std::string project_id) {
  auto& clock = base::clock_of(co_await base::asio::this_coro::executor);
  // Read before the request goes out, so the time spent waiting counts against the token's life
  // and the expiry errs on the early side.
  const auto start = clock.now();
  auto call = account.with_bearer_token(std::move(access_token)).create_scoped_token(project_id);
  auto outcome = co_await base::timeout(kScopedTokenRequestLimit, std::move(call));
  if (!outcome) {
    co_return base::make_unexpected(rest::ServiceError(
        rest::ServiceError::NoAnswer{account::v1::AccountClientError{rest::ClientErrorKind::timeout, {}, 0}.text()}));
  }
  auto answer = rest::into_service_result(std::move(*outcome), kTarget);
  if (!answer) co_return base::make_unexpected(std::move(answer.error()));
  co_return ScopedToken{std::move(answer->token),
                        account::v1::summarize_project(std::move(answer->project), answer->grant),
                        expiry(start, answer->expires_in)};
}

base::Task<base::Result<ScopedToken, AccountError>> obtain_scoped_token(Login& login, std::string project_id) {
  ScopedTokenCache& cache = login.scoped_tokens;
  auto guard = co_await cache.lock.lock();
  auto& clock = base::clock_of(co_await base::asio::this_coro::executor);
  if (auto it = cache.entries.find(project_id); it != cache.entries.end() && clock.now() < it->second.reuse_until) {
    co_return it->second.token;
  }
  auto access = co_await refresh_sign_in(login);
  if (!access) co_return base::make_unexpected(std::move(access.error()));
  auto token = co_await request_scoped_token(login.account, std::move(*access), project_id);
  if (!token) co_return base::make_unexpected(AccountError::service(std::move(token.error())));

  // Reuse for half of what is left now; a token that has already lapsed is
  // handed out once and exchanged again next time.
  const auto now = clock.now();
  const auto remaining = token->expires > now ? token->expires - now : base::Clock::duration::zero();
  // With 3600 s left the entry is reused for 1800 s. With nothing left `reuse_until` equals `now`,
  // and the lookup's strict comparison already misses it.
  cache.entries.insert_or_assign(std::move(project_id), ScopedTokenCache::Entry{*token, now + remaining / 2});
  co_return std::move(*token);
}

}  // namespace desktop_signin
