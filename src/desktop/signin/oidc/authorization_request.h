#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace desktop_signin {

// Key and value pairs of a form or query, sent in their order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One value encoded as application/x-www-form-urlencoded: letters, digits and
// "*-._" stay, a blank becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view value);
// The pairs encoded and joined: "k=v&k2=v2".
std::string form_urlencoded(const FormPairs& pairs);

// RFC 4648 URL-safe base64 without padding.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

// `bytes` from the system's secure random source, base64url-encoded.
base::Result<std::string, std::string> random_base64url(std::size_t bytes);

// The PKCE "S256" challenge of a verifier: base64url of SHA-256 of its bytes.
std::string code_challenge_s256(std::string_view verifier);

// What one sign-in attempt proves itself with: the PKCE verifier (32 random
// bytes, 43 characters), its challenge, and the state (24 random bytes, 32
// characters), drawn in that order.
struct SignInSecrets {
  std::string code_verifier;
  std::string code_challenge;
  std::string state;
};
base::Result<SignInSecrets, std::string> draw_sign_in_secrets();

inline constexpr std::string_view kSignInScope = "openid profile email iam offline_access";

// "http://127.0.0.1:<port>/callback".
std::string loopback_redirect_uri(std::uint16_t port);

// The provider's authorization page for one sign-in: `issuer` (without
// trailing slashes) + "/protocol/openid-connect/auth", with the pairs
// client_id, response_type, redirect_uri, scope, state, code_challenge and
// code_challenge_method appended in that order to any query it already has.
// Fails when that does not form an absolute address.
base::Result<std::string, std::string> authorization_address(std::string_view issuer, std::string_view client_id,
                                                             std::string_view redirect_uri, std::string_view state,
                                                             std::string_view code_challenge);

}  // namespace desktop_signin
