#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/test_runtime.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/service/api/norla_api.h"
#include "http/http_client.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace desktop_service::testing {

// One loopback HTTPS server standing in for both services: the account
// service's scoped-token exchange answers `scoped_token` (by default a token
// "scoped-1" for an hour); every other request takes the next scripted
// answer, or 599 when none is left. The HTTP client reaches it under the
// host name "service.test".
class ServiceStandIn {
 public:
  explicit ServiceStandIn(base::testing::TestRuntime& rt);

  // The base address of both services, with a trailing "/" as a setting may
  // have it.
  std::string base_url() const;
  const std::shared_ptr<http::HttpClient>& http_client() const { return http_; }
  // The authority of the server's certificate, to issue more of them.
  const norla_testing::TestAuthority& authority() const { return ca_; }
  static constexpr std::string_view kHost = "service.test";

  void script(unsigned status, std::string body);
  void script(norla_testing::CannedReply reply);
  void answer_scoped_token(unsigned status, std::string body);

  // The requests that were not scoped-token exchanges, in order.
  std::vector<norla_testing::ReceivedRequest> service_requests() const;
  // The scoped-token exchanges.
  std::vector<norla_testing::ReceivedRequest> token_requests() const;

  // A Login signed in with the access token "access" for a day, so that no
  // grant at the identity provider is needed; signed out when `signed_in` is
  // false.
  std::shared_ptr<desktop_signin::Login> login(bool signed_in = true) const;
  NorlaApi api(std::shared_ptr<desktop_signin::Login> login, std::string project = "project-1") const;

 private:
  static bool is_token_request(const norla_testing::ReceivedRequest& r);

  base::testing::TestRuntime& rt_;
  norla_testing::TestAuthority ca_;
  mutable std::mutex mu_;
  std::deque<norla_testing::CannedReply> script_;
  norla_testing::CannedReply scoped_token_;
  std::unique_ptr<norla_testing::HttpsServer> server_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace desktop_service::testing
