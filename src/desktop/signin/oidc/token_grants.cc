/*
 * Runs single exchanges with the identity provider and sorts what comes back into tokens or one of
 * three kinds of failure. Each call builds its URL from the provider's issuer, posts an encoded
 * form through the provider's HTTP client, and then judges the answer by status and body. Nothing
 * is retried or kept between calls, so what to do after a failure is left to whoever reads its
 * kind.
 */
#include "desktop/signin/oidc/token_grants.h"

#include <boost/beast/http/status.hpp>

#include "desktop/signin/oidc/token_answer.h"

namespace desktop_signin {
namespace {

// Compares in whole seconds before adding, because the sum itself could overflow. With 100 s of
// room, 99 is added while 100 or more gives the clock's end.
base::Clock::time_point saturating_add(base::Clock::time_point start, std::uint64_t seconds) {
  using namespace std::chrono;
  auto room = duration_cast<std::chrono::seconds>(base::Clock::time_point::max() - start).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return base::Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

OidcProvider::OidcProvider(std::string_view issuer, std::string client_id, std::shared_ptr<ProviderHttp> http)
    : client_id_(std::move(client_id)), http_(std::move(http)) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  issuer_ = std::string(issuer);
}

std::string OidcProvider::endpoint(std::string_view name) const {
  return issuer_ + "/protocol/openid-connect/" + std::string(name);
}

std::string TokenGrantError::text() const {
  switch (kind) {
    case Kind::invalid_grant:
      return "the provider no longer accepts the grant";
    case Kind::refused:
      return "the provider refused: " + detail;
    case Kind::unavailable:
      break;
  }
  return "the provider is unavailable: " + detail;
}

std::string status_with_reason(std::uint16_t status) {
  namespace http = boost::beast::http;
  // int_to_status gives `unknown` for a number Beast has no name for, such as 299, which then
  // takes the placeholder phrase.
  http::status known = http::int_to_status(status);
  // Beast also names a few codes that some servers invent (444, 499, 599);
  // those are not in the registry and have no standard phrase.
  bool registered = known != http::status::unknown && status != 444 && status != 499 && status != 599;
  std::string phrase = registered ? std::string(http::obsolete_reason(known)) : std::string("<unknown status code>");
  return std::to_string(status) + " " + phrase;
}

// The provider is held by reference across the wait for the answer, so it must outlive the task.
base::Task<base::Result<TokenSet, TokenGrantError>> request_token(const OidcProvider& provider, FormPairs form) {
  auto ex = co_await base::asio::this_coro::executor;
  // Read before the request goes out, so time spent on the network shortens the computed lifetime
  // instead of stretching it past the provider's own.
  base::Clock::time_point start = base::clock_of(ex).now();
  ProviderRequest request{provider.endpoint("token"), form_urlencoded(form), kTokenEndpointTimeout,
                          kTokenAnswerLimit};
  auto answer = co_await provider.http().post_form(std::move(request));
  if (!answer) co_return base::make_unexpected(TokenGrantError::unavailable(std::move(answer.error())));

  std::uint16_t status = answer->status;
  // A view into `answer`, which therefore has to stay in place until both readers below are done.
  std::string_view body = answer->body.as_string_view();
  if (status >= 200 && status <= 299) {
    auto tokens = read_token_response(body);
    if (!tokens) {
      co_return base::make_unexpected(TokenGrantError::unavailable("malformed token response: " + tokens.error()));
    }
    co_return TokenSet{std::move(tokens->access_token), std::move(tokens->refresh_token),
                       saturating_add(start, tokens->expires_in)};
  }
  auto refusal = read_token_error_response(body);
  if (!refusal) {
    co_return base::make_unexpected(
        TokenGrantError::unavailable("the token endpoint answered " + status_with_reason(status)));
  }
  // Tested ahead of the status, so a 500 that carries this code still counts as a rejected grant
  // and not as an outage.
  if (refusal->error == "invalid_grant") co_return base::make_unexpected(TokenGrantError::invalid_grant());
  if (status >= 400 && status <= 499) {
    std::string detail = refusal->error;
    if (refusal->error_description) detail += ": " + *refusal->error_description;
    co_return base::make_unexpected(TokenGrantError::refused(std::move(detail)));
  }
  // A readable error outside 4xx lands here: 302 with {"error":"x"} is reported by its status, and
  // the code "x" is dropped.
  co_return base::make_unexpected(
      TokenGrantError::unavailable("the token endpoint answered " + status_with_reason(status)));
}

// Success rests on the status alone and the body is not read. Every status outside 2xx becomes
// `refused`, 5xx included; `unavailable` is kept for a post that brought no answer.
base::Task<base::Result<void, TokenGrantError>> revoke_refresh_token(const OidcProvider& provider,
                                                                     std::string refresh_token) {
  ProviderRequest request{provider.endpoint("revoke"),
                          form_urlencoded({{"client_id", provider.client_id()},
                                           {"token", std::move(refresh_token)},
                                           {"token_type_hint", "refresh_token"}}),
                          kTokenEndpointTimeout, kTokenAnswerLimit};
  auto answer = co_await provider.http().post_form(std::move(request));
  if (!answer) co_return base::make_unexpected(TokenGrantError::unavailable(std::move(answer.error())));
  if (answer->status >= 200 && answer->status <= 299) co_return base::Result<void, TokenGrantError>{};
  co_return base::make_unexpected(
      TokenGrantError::refused("revocation answered " + status_with_reason(answer->status)));
}

}  // namespace desktop_signin
