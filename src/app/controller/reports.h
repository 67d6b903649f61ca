#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/controller/model.h"
#include "app/controller/neighbours.h"

// The one report of every service task the controller starts.
namespace app::controller {

// Which account and project a task ran for. The controller compares it with
// its own when the report arrives: a report of an earlier sign-in or another
// project is dropped, so it never fills the tables of the current one.
struct ReportTag {
  std::uint64_t account_epoch = 0;
  std::string project_id;  // empty for account-level tasks
  friend bool operator==(const ReportTag&, const ReportTag&) = default;
};

namespace report {
struct SignInFinished {
  std::optional<AccountNotice> notice;  // absent: signed in
};
// The sign-in numbered `sign_in` could not open the browser and waits for
// its address to be opened by hand.
struct SignInWaiting {
  std::uint64_t sign_in = 0;
  std::string error;
  std::string address;
};
struct AccountChecked {
  ReportTag tag;
  base::Result<desktop_service::AccountCheck, NorlaApiError> outcome;
};
struct ProjectPage {
  ReportTag tag;
  std::string keyword;
  std::uint32_t page = 0;
  base::Result<desktop_service::ProjectPage, NorlaApiError> outcome;
};
struct ProjectTokenReady {
  ReportTag tag;
  std::string project_id;
  base::Result<ProjectRow, NorlaApiError> outcome;
};
struct MachinesListed {
  ReportTag tag;
  base::Result<std::vector<norla::v1::MachineResource>, NorlaApiError> outcome;
};
struct PrivilegeRequestsListed {
  ReportTag tag;
  base::Result<std::vector<norla::v1::PrivilegeRequestResource>, NorlaApiError> outcome;
};
struct DecisionFinished {
  ReportTag tag;
  std::string request_id;
  base::Result<void, NorlaApiError> outcome;
};
struct SshAgentProbed {
  bool reachable = false;
};
struct UpdateChecked {
  UpdateCheckResult result;
};
struct UpdateProgress {
  UpdateState state;
};
struct UpdateFinished {
  std::optional<std::string> error;
};
}  // namespace report

using TaskReport =
    std::variant<report::SignInFinished, report::SignInWaiting, report::AccountChecked, report::ProjectPage,
                 report::ProjectTokenReady, report::MachinesListed, report::PrivilegeRequestsListed,
                 report::DecisionFinished, report::SshAgentProbed, report::UpdateChecked,
                 report::UpdateProgress, report::UpdateFinished>;

// A desktop connection's event, wrapped by its relay.
struct ConnectionReport {
  std::string machine_id;
  SessionKey key{};
  ConnectionEvent event;
};

struct TerminalReport {
  std::uint64_t terminal_id = 0;
  TerminalEvent event;
};

}  // namespace app::controller
