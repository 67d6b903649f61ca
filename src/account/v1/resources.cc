// The compiled codecs of the account service's and the identity provider's
// whole bodies, and the project summary.
#include "account/v1/account.h"
#include "account/v1/project.h"
#include "account/v1/token.h"

// Types that a header announces with `NORLA_JSON_EXTERN_CODEC`, as token.h does for three of
// these, get their definition here.
NORLA_JSON_DEFINE_CODEC(account::v1::AccountResource);
NORLA_JSON_DEFINE_CODEC(account::v1::ProjectAccessList);
NORLA_JSON_DEFINE_CODEC(account::v1::ProjectQuery);
NORLA_JSON_DEFINE_CODEC(account::v1::ScopedTokenResponseBody);
NORLA_JSON_DEFINE_CODEC(account::v1::TokenResponse);
NORLA_JSON_DEFINE_CODEC(account::v1::TokenErrorResponse);

namespace account::v1 {

// Takes the project by value so that its texts can be moved into the summary.
ProjectSummary summarize_project(ProjectResource project, const GrantResource& grant) {
  ProjectSummary s;
  s.id = project.id.to_string();
  for (const auto& trait : project.traits) {
    // One `no_access` trait settles the answer; `no_write` traits leave the flag alone.
    if (trait.effect == ProjectTraitEffect::no_access) {
      s.no_access = true;
      break;
    }
  }
  s.name = std::move(project.name);
  s.slug = std::move(project.slug);
  s.description = std::move(project.description);
  s.owner = grant.owner;
  s.admin = grant.admin;
  return s;
}

}  // namespace account::v1
