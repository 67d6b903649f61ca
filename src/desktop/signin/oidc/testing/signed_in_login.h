#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "account/v1/client.h"
#include "base/clock.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/signin/oidc/testing/no_provider_http.h"
#include "http/http_client.h"

namespace desktop_signin::testing {

// Test-only: a sign-in that never asks the identity provider, whose access
// token and whose scoped token for `project` last a day from `now`.
inline std::shared_ptr<Login> signed_in_login(std::shared_ptr<http::HttpClient> http, base::Clock::time_point now,
                                              const std::string& project) {
  const auto far = now + std::chrono::hours(24);
  auto login = std::make_shared<Login>(OidcProvider("https://id.test", "desktop", std::make_shared<NoProviderHttp>()),
                                       account::v1::AccountClient(std::move(http), "https://account.test/"),
                                       std::nullopt, SignInState{"refresh", "access", far});
  login->scoped_tokens.entries.emplace(project, ScopedTokenCache::Entry{ScopedToken{"scoped", {}, far}, far});
  return login;
}

}  // namespace desktop_signin::testing
