#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/signin/oidc/provider_http.h"
#include "desktop/signin/oidc/token_grants.h"
#include "http/http_client.h"

namespace desktop_signin {

// The provider's calls over the process's shared HTTP client.
class HttpClientProviderHttp final : public ProviderHttp {
 public:
  explicit HttpClientProviderHttp(std::shared_ptr<http::HttpClient> client) : client_(std::move(client)) {}

  base::Task<base::Result<ProviderResponse, std::string>> post_form(ProviderRequest request) override;

 private:
  std::shared_ptr<http::HttpClient> client_;
};

// The provider of the settings' "issuer" and "client_id", reached through the
// shared HTTP client.
OidcProvider make_oidc_provider(std::string_view issuer, std::string client_id,
                                std::shared_ptr<http::HttpClient> client);

}  // namespace desktop_signin
