#pragma once

#include <string>

#include "desktop/signin/oidc/provider_http.h"

namespace desktop_signin::testing {

// Test-only: for a sign-in whose project token is already cached, so that no
// identity provider is needed; it refuses anything it is asked.
class NoProviderHttp final : public ProviderHttp {
 public:
  base::Task<base::Result<ProviderResponse, std::string>> post_form(ProviderRequest) override {
    co_return base::make_unexpected(std::string("no identity provider in this test"));
  }
};

}  // namespace desktop_signin::testing
