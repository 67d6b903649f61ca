#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account/v1/account.h"
#include "account/v1/project.h"
#include "testing/https/https_server.h"

// A stand-in of the account service for tests: the signed-in account, the
// projects it reaches and the project-scoped token exchange under
// "/account/v1/", over HTTPS on 127.0.0.1.
namespace norla_testing {

struct AccountServiceOptions {
  // 0: any free port.
  std::uint16_t port = 0;
  // The host name the certificate names besides 127.0.0.1.
  std::string host = "account.norla.test";
  std::shared_ptr<const TestAuthority> authority;
  account::v1::AccountResource account;
  // Every project the account reaches, owned by it.
  std::vector<account::v1::ProjectResource> projects;
  // The project-scoped token every exchange hands out, and its lifetime.
  std::string scoped_token;
  std::chrono::seconds scoped_token_lifetime{3600};
};

class AccountService {
 public:
  explicit AccountService(AccountServiceOptions options);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>".
  std::string host_url() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<HttpsServer> server_;  // last: stopped before the rest goes
};

}  // namespace norla_testing
