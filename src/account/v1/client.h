#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "account/v1/account.h"
#include "account/v1/project.h"
#include "account/v1/token.h"
#include "rest/client.h"

namespace account::v1 {

struct AccountService {};

// An account-service call that got no usable answer.
using AccountClientError = rest::ClientError<AccountService>;

// The account service's REST client under "/account/v1/". Callers put the
// user's access token into a copy. Every call works on copies, so neither
// the client nor the arguments need to outlive the returned task.
class AccountClient : public rest::BasicClient<AccountService> {
 public:
  using BasicClient::BasicClient;

  // A copy that carries `token` as its bearer credential, in place of any
  // token this client had.
  AccountClient with_bearer_token(std::string token) const {
    AccountClient copy = *this;
    copy.bearer_token = std::move(token);
    return copy;
  }

  base::Task<Outcome<AccountResource>> get_current_account() const;
  // Sent with the extension method QUERY and the query as a JSON body.
  base::Task<Outcome<ProjectAccessList>> query_projects(const ProjectQuery& body) const;
  base::Task<Outcome<ScopedTokenResponseBody>> create_scoped_token(std::string_view project_id) const;
};

}  // namespace account::v1
