#pragma once

#include "desktop/account/oidc/provider_http.h"

namespace desktop_account::testing {

// A provider transport over libcurl's blocking interface, run on the
// blocking pool, for tests against a real identity provider.
class CurlProviderHttp final : public ProviderHttp {
 public:
  base::Task<base::Result<ProviderResponse, std::string>> post_form(ProviderRequest request) override;
};

}  // namespace desktop_account::testing
