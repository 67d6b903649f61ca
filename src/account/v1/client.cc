/*
 * Builds the account service's requests and hands each to the inherited `call` with a decoder for
 * its answer. Each operation states the one status it expects: 201 for creating a token, 200 for
 * the others.
 */
#include "account/v1/client.h"

#include "rest/json_operation.h"

namespace account::v1 {

using rest::json_answer;
using rest::make_operation;

base::Task<AccountClient::Outcome<AccountResource>> AccountClient::get_current_account() const {
  return call<AccountResource>(make_operation("GET", "/account/v1/me", 200), json_answer<AccountResource>());
}

base::Task<AccountClient::Outcome<ProjectAccessList>> AccountClient::query_projects(const ProjectQuery& body) const {
  auto op = make_operation("QUERY", "/account/v1/projects", 200);
  op.json_body = rest::json_body(body);
  return call<ProjectAccessList>(std::move(op), json_answer<ProjectAccessList>());
}

base::Task<AccountClient::Outcome<ScopedTokenResponseBody>> AccountClient::create_scoped_token(
    std::string_view project_id) const {
  // The project id is encoded before it becomes part of the path.
  return call<ScopedTokenResponseBody>(
      make_operation("POST", "/account/v1/projects/" + encode_path_param(project_id) + "/scoped-tokens", 201),
      json_answer<ScopedTokenResponseBody>());
}

}  // namespace account::v1
