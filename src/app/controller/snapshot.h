#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/controller/model.h"

namespace app::controller {

// A complete, independent copy of what the pages and the tray show of the
// controller, made after every step.
struct StateSnapshot {
  AccountState account;
  std::optional<AccountNotice> notice;
  std::optional<ProjectRow> project;
  std::optional<std::string> pending_project;
  ProjectChooser chooser;
  std::optional<std::vector<MachineEntry>> machines;  // absent until the first listing
  std::optional<UserError> machines_error;
  std::vector<IslandEntry> island;
  UpdateState update;
};

}  // namespace app::controller
