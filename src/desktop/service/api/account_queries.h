#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/v1/project.h"
#include "base/async.h"
#include "base/result.h"
#include "desktop/signin/oidc/login.h"

// The two account-service queries the controller starts after sign-in:
// whether the account may use the service, and one page of the projects it
// can reach. Each runs as a task of its own, makes one request as the
// signed-in user and reports once.
namespace desktop_service {

inline constexpr std::uint32_t kProjectPageSize = 20;

// What the account check keeps of the account.
struct AccountSummary {
  std::string id;
  std::string email;
  // "first_name last_name" without white space at either end, or the e-mail
  // address when that leaves nothing.
  std::string name;
  friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

enum class AccountRestriction { suspended, banned, deleting };

struct AccountUsable {
  AccountSummary account;
  friend bool operator==(const AccountUsable&, const AccountUsable&) = default;
};
// The service does not know the account (its answer was 404).
struct AccountNotRegistered {
  friend bool operator==(const AccountNotRegistered&, const AccountNotRegistered&) = default;
};
struct AccountAgreementsPending {
  AccountSummary account;
  friend bool operator==(const AccountAgreementsPending&, const AccountAgreementsPending&) = default;
};
struct AccountRestricted {
  AccountSummary account;
  AccountRestriction restriction;
  friend bool operator==(const AccountRestricted&, const AccountRestricted&) = default;
};

using AccountCheck = std::variant<AccountUsable, AccountNotRegistered, AccountAgreementsPending, AccountRestricted>;

struct ProjectPage {
  std::vector<account::v1::ProjectSummary> entries;  // in the answer's order
  std::uint32_t page = 0;                            // the answer's page, or the page asked for when it does not fit
  std::uint32_t page_size = 0;                       // the answer's page size, or 20 when it does not fit
  std::optional<std::uint64_t> total_count;          // when given and not negative
  friend bool operator==(const ProjectPage&, const ProjectPage&) = default;
};

// The reports, one per query.
struct AccountLoaded {
  base::Result<AccountCheck, desktop_signin::AccountError> result;
};
struct ProjectPageLoaded {
  std::uint32_t page;  // the page that was asked for
  base::Result<ProjectPage, desktop_signin::AccountError> result;
  std::string keyword;  // as the query was started, to tell a stale answer
};

// GET "/account/v1/me" as the signed-in user, reduced to a verdict.
base::Task<base::Result<AccountCheck, desktop_signin::AccountError>> check_account(
    std::shared_ptr<desktop_signin::Login> login);

// One page (counted from 1) of the projects the account can reach, narrowed
// by `keyword` unless it is empty.
base::Task<base::Result<ProjectPage, desktop_signin::AccountError>> list_projects(
    std::shared_ptr<desktop_signin::Login> login, std::string keyword, std::uint32_t page);

// The tasks: the query, then its one report. `report` must not wait; once
// the controller has ended it drops what it is given.
base::Task<void> run_account_check(std::shared_ptr<desktop_signin::Login> login,
                                   std::function<void(AccountLoaded)> report);
base::Task<void> run_project_query(std::shared_ptr<desktop_signin::Login> login, std::string keyword,
                                   std::uint32_t page, std::function<void(ProjectPageLoaded)> report);

}  // namespace desktop_service
