/*
 * Holds three token answers as plain structs, each with a `describe` overload that ties JSON keys
 * to members. The overloads take a `std::type_identity`, so one is picked by type without needing
 * an object, and an unqualified call finds it through the namespace of the described type. The
 * macros at the end announce codecs that resources.cc defines, so a new whole-body type needs an
 * entry in both places.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "account/v1/project.h"
#include "base/timestamp.h"
#include "json/codec.h"

// Credentials: the account service's project-scoped token and the identity
// provider's token answers (RFC 6749 sections 5.1 and 5.2; other members are
// skipped).
namespace account::v1 {

struct ScopedTokenResponseBody {
  base::Timestamp expires_at;  // must read, but the token is timed by `expires_in`
  // Signed, and read without a range check: 0 and -5 are both accepted, so code that times the
  // token must cope with them.
  std::int64_t expires_in = 0;
  GrantResource grant;
  ProjectResource project;
  std::string token;
  std::string token_type;
  friend bool operator==(const ScopedTokenResponseBody&, const ScopedTokenResponseBody&) = default;
};

// The order of the fields matters for errors: with both `expires_at` and `grant` absent, the one
// listed first here is reported.
constexpr auto describe(std::type_identity<ScopedTokenResponseBody>) {
  using json::field;
  using R = ScopedTokenResponseBody;
  return json::record("ScopedTokenResponseBody", field("expires_at", &R::expires_at),
                             field("expires_in", &R::expires_in), field("grant", &R::grant),
                             field("project", &R::project), field("token", &R::token),
                             field("token_type", &R::token_type));
}

struct TokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;  // seconds; negative values are refused
  // Empty when the key is absent and also when it is null.
  std::optional<std::string> refresh_token;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// A member not listed here is never filled from JSON, so a new one needs its `field` entry too.
constexpr auto describe(std::type_identity<TokenResponse>) {
  using json::field;
  return json::record("TokenResponse", field("access_token", &TokenResponse::access_token),
                             field("expires_in", &TokenResponse::expires_in),
                             field("refresh_token", &TokenResponse::refresh_token));
}

struct TokenErrorResponse {
  std::string error;  // the OAuth 2.0 code, "invalid_grant" and the like
  // Empty when the provider sends the code alone, so check it before use.
  std::optional<std::string> error_description;
  friend bool operator==(const TokenErrorResponse&, const TokenErrorResponse&) = default;
};

constexpr auto describe(std::type_identity<TokenErrorResponse>) {
  using json::field;
  return json::record("TokenErrorResponse", field("error", &TokenErrorResponse::error),
                             field("error_description", &TokenErrorResponse::error_description));
}

}  // namespace account::v1

// Stands outside the namespace and therefore spells out the full type names.
NORLA_JSON_EXTERN_CODEC(account::v1::ScopedTokenResponseBody);
NORLA_JSON_EXTERN_CODEC(account::v1::TokenResponse);
NORLA_JSON_EXTERN_CODEC(account::v1::TokenErrorResponse);
