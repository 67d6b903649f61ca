#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "desktop/signin/oidc/authorization_request.h"
#include "desktop/signin/oidc/provider_http.h"

namespace desktop_signin {

// The identity provider: its issuer (trailing slashes removed), our client
// id at it, and the HTTP client its endpoints are reached with.
class OidcProvider {
 public:
  OidcProvider(std::string_view issuer, std::string client_id, std::shared_ptr<ProviderHttp> http);

  const std::string& issuer() const { return issuer_; }
  const std::string& client_id() const { return client_id_; }
  ProviderHttp& http() const { return *http_; }

  // issuer + "/protocol/openid-connect/" + endpoint ("auth", "token", "revoke").
  std::string endpoint(std::string_view name) const;

 private:
  std::string issuer_;
  std::string client_id_;
  std::shared_ptr<ProviderHttp> http_;
};

// Time limit of every call to the token and revocation endpoints.
inline constexpr auto kTokenEndpointTimeout = std::chrono::seconds(20);
// The largest answer body of those endpoints that is read; a token answer is
// a few kilobytes.
inline constexpr std::size_t kTokenAnswerLimit = 1 << 20;

struct TokenGrantError {
  enum class Kind {
    invalid_grant,  // "the provider no longer accepts the grant"
    refused,        // "the provider refused: " + detail
    unavailable,    // "the provider is unavailable: " + detail
  };
  Kind kind;
  std::string detail;

  static TokenGrantError invalid_grant() { return {Kind::invalid_grant, {}}; }
  static TokenGrantError refused(std::string d) { return {Kind::refused, std::move(d)}; }
  static TokenGrantError unavailable(std::string d) { return {Kind::unavailable, std::move(d)}; }

  std::string text() const;
  friend bool operator==(const TokenGrantError&, const TokenGrantError&) = default;
};

// What a successful grant yields.
struct TokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  // On the clock of the requesting task's context: the instant just before
  // the request was built plus "expires_in" (held at the clock's end when
  // that cannot be represented).
  base::Clock::time_point expires_at;
};

// "<status> <reason phrase>", as "503 Service Unavailable"; a status without
// a known phrase reads "<status> <unknown status code>".
std::string status_with_reason(std::uint16_t status);

// One grant at the token endpoint with `form` sent in its order.
base::Task<base::Result<TokenSet, TokenGrantError>> request_token(const OidcProvider& provider, FormPairs form);

// Gives a refresh token back at the revocation endpoint.
base::Task<base::Result<void, TokenGrantError>> revoke_refresh_token(const OidcProvider& provider,
                                                                     std::string refresh_token);

}  // namespace desktop_signin
