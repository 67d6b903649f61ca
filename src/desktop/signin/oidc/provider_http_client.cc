/*
 * Carries the provider's form POSTs over a shared HTTP client: make_oidc_provider hands the
 * provider an adapter whose post_form turns each request into one HTTP exchange.
 */
#include "desktop/signin/oidc/provider_http_client.h"

namespace desktop_signin {

base::Task<base::Result<ProviderResponse, std::string>> HttpClientProviderHttp::post_form(ProviderRequest request) {
  http::Request out;
  out.method = "POST";
  out.url = std::move(request.url);
  out.headers.add("Content-Type", "application/x-www-form-urlencoded");
  out.body = base::Bytes::copy_from(std::string_view(request.form_body));
  out.body_limit = request.body_limit;
  out.timeout = request.timeout;
  auto answer = co_await client_->send(std::move(out));
  // Only the client's own error becomes text; the status of an answer is passed on unjudged for
  // the caller to interpret.
  if (!answer) co_return base::make_unexpected(answer.error().text());
  co_return ProviderResponse{answer->status, std::move(answer->body)};
}

OidcProvider make_oidc_provider(std::string_view issuer, std::string client_id,
                                std::shared_ptr<http::HttpClient> client) {
  return OidcProvider(issuer, std::move(client_id), std::make_shared<HttpClientProviderHttp>(std::move(client)));
}

}  // namespace desktop_signin
