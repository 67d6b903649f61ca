/*
 * Builds the JSON answer of a scoped-token exchange from the client's own response type, with a
 * fixed project id and name that tests can compare against.
 */
#include "desktop/signin/iam/testing/scoped_token_body.h"

#include "account/v1/token.h"
#include "json/codec.h"

namespace desktop_signin::testing {

std::string scoped_token_body(const std::string& token, std::int64_t expires_in, bool owner) {
  account::v1::ScopedTokenResponseBody b;
  b.token = token;
  b.token_type = "Bearer";
  b.expires_in = expires_in;
  b.project.id = *base::Uuid::parse("0123abcd-89ab-cdef-0123-456789abcdef");
  b.project.name = "Lab";
  b.grant.owner = owner;
  return json::to_json(b);
}

}  // namespace desktop_signin::testing
