#pragma once

#include "rest/client.h"

namespace account::v1 {

struct AccountService {};

// An account-service call that got no usable answer.
using AccountClientError = rest::ClientError<AccountService>;

// The account service's REST client under "/account/v1/". Callers put the
// user's access token into a copy.
class AccountClient : public rest::BasicClient<AccountService> {
 public:
  using BasicClient::BasicClient;
};

}  // namespace account::v1
