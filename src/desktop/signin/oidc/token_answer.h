#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace desktop_signin {

// The body of a successful answer of the token endpoint. Keys other than
// these are ignored; a missing required key, a repeated key or a value of
// the wrong kind fails the whole answer.
struct TokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;  // absent or null: none
};

// The body of a failed answer of the token endpoint, by the same rules.
struct TokenErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
};

// Both fail with a description of the first fault found.
base::Result<TokenResponse, std::string> read_token_response(std::string_view body);
base::Result<TokenErrorResponse, std::string> read_token_error_response(std::string_view body);

}  // namespace desktop_signin
