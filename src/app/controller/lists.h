#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/model.h"
#include "app/controller/neighbours.h"
#include "norla/v1/machine.h"
#include "norla/v1/privilege.h"

// The machine and privilege-request listings of the chosen project: the
// paged fetch, the machine entries with their order, and the merges into the
// controller's tables.
namespace app::controller {

inline constexpr std::int64_t kListPageSize = 100;
// A service that keeps answering full pages without reaching its total is
// not followed further than this: 100,000 items.
inline constexpr std::int64_t kMaxListPages = 1000;

inline constexpr std::string_view kDesktopFeature = "marquen.norla.virtualdesktop.host.v1";
inline constexpr std::string_view kTerminalFeature = "marquen.norla.host.v1";

// Every machine, page by page, until a page is empty or the total is
// reached; a failure on any page fails the whole listing.
base::Task<ApiResult<std::vector<norla::v1::MachineResource>>> list_all_machines(const ProjectServices& project);
base::Task<ApiResult<std::vector<norla::v1::PrivilegeRequestResource>>> list_all_pending_requests(
    const ProjectServices& project);

// The listing part of an entry; the runtime part is left as a new entry has it.
MachineEntry machine_entry_from_resource(const norla::v1::MachineResource& m);

// Online desktop machines first, then online terminal machines, then other
// online machines, then the rest; by lower-cased name within each group.
void sort_machine_entries(std::vector<MachineEntry>& entries);

// The saved switch and rules of a machine, every rule waiting.
struct SavedSettingsView {
  bool ssh_agent = false;
  std::vector<ForwardItem> forwards;
};
SavedSettingsView machine_settings_snapshot(const State& state, const std::string& machine_id);

// The new machine table: listed machines in order, each carrying the runtime
// part of its previous entry, or seeded from the saved settings when it is
// new; sorted. The keys table is rebuilt from the same listing.
std::vector<MachineEntry> merge_machine_list(std::optional<std::vector<MachineEntry>> previous,
                                             const std::vector<norla::v1::MachineResource>& listed,
                                             const State& state);

// Service entries no longer listed leave unless a decision is on its way;
// newly listed requests are appended; an entry already present (of any
// route) is kept as it is.
void merge_request_list(std::vector<IslandEntry>& island,
                        const std::vector<norla::v1::PrivilegeRequestResource>& listed,
                        const std::function<std::string(const std::string&)>& machine_name);

}  // namespace app::controller
