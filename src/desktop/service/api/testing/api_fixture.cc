/*
 * Runs one HTTPS server that plays both the account service and the device service, told apart by
 * request path. Token exchanges get a standing answer that can be replaced, while other requests
 * consume the scripted answers in order. The login and the api built here share one client, which
 * trusts the certificate authority that issued the server's certificate.
 */
#include "desktop/service/api/testing/api_fixture.h"

#include "desktop/signin/iam/testing/scoped_token_body.h"
#include "desktop/signin/oidc/testing/scripted_provider_http.h"
#include "http/testing/loopback_client.h"

namespace desktop_service::testing {

using norla_testing::CannedReply;
using norla_testing::ReceivedRequest;
using namespace std::chrono_literals;

// The handler captures this, so the object must stay at its address while the server runs.
ServiceStandIn::ServiceStandIn(base::testing::TestRuntime& rt)
    : rt_(rt), scoped_token_{201, {}, desktop_signin::testing::scoped_token_body("scoped-1", 3600), false, std::nullopt} {
  server_ = std::make_unique<norla_testing::HttpsServer>(
      ca_.issue_server({std::string(ServiceStandIn::kHost)}), [this](const ReceivedRequest& r) {
        // Guards the queue and the standing token answer, which tests change while the server is
        // running.
        std::lock_guard lock(mu_);
        if (is_token_request(r)) return scoped_token_;
        // An unexpected request gets a distinct failure at once, so the test does not wait for an
        // answer.
        if (script_.empty()) return CannedReply{599, {}, "no scripted answer", false, std::nullopt};
        CannedReply next = std::move(script_.front());
        script_.pop_front();
        return next;
      });
  http_ = http::testing::loopback_client(rt_.executor(), ca_.cert_pem(), std::string(ServiceStandIn::kHost));
}

std::string ServiceStandIn::base_url() const {
  return "https://" + std::string(ServiceStandIn::kHost) + ":" + std::to_string(server_->port()) + "/";
}

void ServiceStandIn::script(unsigned status, std::string body) {
  script(CannedReply{status, {}, std::move(body), false, std::nullopt});
}

void ServiceStandIn::script(CannedReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void ServiceStandIn::answer_scoped_token(unsigned status, std::string body) {
  std::lock_guard lock(mu_);
  scoped_token_ = CannedReply{status, {}, std::move(body), false, std::nullopt};
}

bool ServiceStandIn::is_token_request(const ReceivedRequest& r) {
  // Both ends are compared because the project name between them varies.
  return r.target.starts_with("/account/v1/projects/") && r.target.ends_with("/scoped-tokens");
}

std::vector<ReceivedRequest> ServiceStandIn::service_requests() const {
  std::vector<ReceivedRequest> out;
  for (auto& r : server_->requests()) {
    if (!is_token_request(r)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ReceivedRequest> ServiceStandIn::token_requests() const {
  std::vector<ReceivedRequest> out;
  for (auto& r : server_->requests()) {
    if (is_token_request(r)) out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<desktop_signin::Login> ServiceStandIn::login(bool signed_in) const {
  desktop_signin::SignInState state;
  // Expiry is set a day ahead on the runtime's clock, so the access token is current when a test
  // starts. Signed out, the state keeps its defaults.
  if (signed_in) state = {"refresh", "access", rt_.clock().now() + 24h};
  return std::make_shared<desktop_signin::Login>(
      desktop_signin::OidcProvider("https://id.example.com", "desktop",
                                    std::make_shared<desktop_signin::testing::ScriptedProviderHttp>()),
      account::v1::AccountClient(http_, base_url()), std::nullopt, std::move(state));
}

NorlaApi ServiceStandIn::api(std::shared_ptr<desktop_signin::Login> login, std::string project) const {
  // base_url() already ends in a slash. The second one makes every test depend on NorlaApi
  // trimming them, as the expected targets start with a single slash.
  return NorlaApi(http_, base_url() + "/", std::move(login), std::move(project));
}

}  // namespace desktop_service::testing
