#pragma once

#include <cstdint>
#include <string>

// Test support: the account service's side of a scoped-token exchange.
namespace desktop_signin::testing {

// A scoped-token answer for `token`, lasting `expires_in` seconds, of the
// project "Lab"; `owner` says whether the user owns it.
std::string scoped_token_body(const std::string& token, std::int64_t expires_in, bool owner = false);

}  // namespace desktop_signin::testing
