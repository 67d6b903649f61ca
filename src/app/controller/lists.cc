/*
 * Fetches the paged machine and request listings in full and merges them into what the panel
 * already holds. Machines are converted to entries, joined with the live state of their earlier
 * entries or with the saved settings, and sorted for display. Privilege requests are matched by id
 * against the island, where stale ones leave and new ones are appended. The merge functions do no
 * fetching, so they work on whatever complete listing they are given.
 */
#include "app/controller/lists.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/controller/applications.h"
#include "base/utf8.h"

namespace app::controller {

namespace {

// Collects pages until the total is reached or a page comes back empty. With a total of 120 and
// pages of 50, the count goes 50, 100, 120 and the loop ends after page 3. An error on any page
// discards what was collected before it.
template <typename Item, typename Fetch>
base::Task<ApiResult<std::vector<Item>>> list_all(Fetch fetch) {
  std::vector<Item> items;
  for (std::int64_t page = 1;; ++page) {
    // Bounds the loop when the total is never reached although pages keep arriving; page numbers
    // start at 1, so exactly kMaxListPages fetches are allowed.
    if (page > kMaxListPages) {
      co_return base::make_unexpected(NorlaApiError(rest::ServiceError(rest::ServiceError::Unreadable{
          "the listing did not end within " + std::to_string(kMaxListPages) + " pages", 200})));
    }
    auto answer = co_await fetch(page);
    if (!answer) co_return base::make_unexpected(std::move(answer.error()));
    bool empty = answer->items.empty();
    std::int64_t total = answer->total_count;
    items.insert(items.end(), std::make_move_iterator(answer->items.begin()),
                 std::make_move_iterator(answer->items.end()));
    // The empty check matters when the total is larger than what can be fetched, for instance
    // because items vanished between two pages.
    if (empty || static_cast<std::int64_t>(items.size()) >= total) co_return items;
  }
}

// A feature that is listed but not in the available state does not count.
bool has_feature(const norla::v1::MachineResource& m, std::string_view name) {
  return std::any_of(m.features.begin(), m.features.end(), [&](const norla::v1::MachineFeature& f) {
    return f.name == name && f.state == norla::v1::MachineFeatureState::available;
  });
}

// Fractions of a millisecond are cut off: 5 s and 999999999 ns give 5999.
std::int64_t millis(const base::Timestamp& t) {
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1000000);
}

}  // namespace

base::Task<ApiResult<std::vector<norla::v1::MachineResource>>> list_all_machines(const ProjectServices& project) {
  // The lambda refers to project, which the caller must keep alive until the task has finished.
  co_return co_await list_all<norla::v1::MachineResource>(
      [&](std::int64_t page) { return project.list_machines(page, kListPageSize); });
}

base::Task<ApiResult<std::vector<norla::v1::PrivilegeRequestResource>>> list_all_pending_requests(
    const ProjectServices& project) {
  co_return co_await list_all<norla::v1::PrivilegeRequestResource>(
      [&](std::int64_t page) { return project.list_pending_requests(page, kListPageSize); });
}

// Fills only what the resource knows; merge_machine_list adds the rest.
MachineEntry machine_entry_from_resource(const norla::v1::MachineResource& m) {
  MachineEntry e;
  e.id = m.id.to_string();
  e.name = m.name.empty() ? m.hostname : m.name;
  e.hostname = m.hostname;
  e.online = m.online;
  e.desktop = has_feature(m, kDesktopFeature);
  e.terminal = has_feature(m, kTerminalFeature);
  return e;
}

// Orders by online with desktop, online with terminal, online, then lowercased name, where 0 sorts
// first. An online terminal-only machine has the key 1, 0, 0 and comes before an offline one with
// 1, 1, 1, whatever features that one has.
void sort_machine_entries(std::vector<MachineEntry>& entries) {
  struct Keyed {
    int desktop, terminal, online;
    std::string name;
    MachineEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    // Braced initializers run from left to right, so the name is read before the entry is moved
    // away.
    keyed.push_back({e.online && e.desktop ? 0 : 1, e.online && e.terminal ? 0 : 1, e.online ? 0 : 1,
                     base::to_lower_utf8(e.name), std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.desktop, a.terminal, a.online, a.name) < std::tie(b.desktop, b.terminal, b.online, b.name);
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

SavedSettingsView machine_settings_snapshot(const State& state, const std::string& machine_id) {
  SavedSettingsView view;
  auto it = state.machines.find(machine_id);
  if (it == state.machines.end()) return view;
  view.ssh_agent = it->second.ssh_agent;
  for (const auto& rule : it->second.forwards) view.forwards.push_back({rule, ForwardStatus{}});
  return view;
}

// The listing decides which machines exist and what they are called; the earlier entries
// contribute only their live state. Machines that are no longer listed drop out.
std::vector<MachineEntry> merge_machine_list(std::optional<std::vector<MachineEntry>> previous,
                                             const std::vector<norla::v1::MachineResource>& listed,
                                             const State& state) {
  std::unordered_map<std::string, MachineEntry> index;
  if (previous) {
    for (auto& e : *previous) index.try_emplace(e.id, std::move(e));
  }
  std::vector<MachineEntry> entries;
  entries.reserve(listed.size());
  for (const auto& m : listed) {
    MachineEntry e = machine_entry_from_resource(m);
    auto it = index.find(e.id);
    if (it != index.end()) {
      MachineEntry& old = it->second;
      // Any further field of MachineEntry that does not come from the resource has to be carried
      // over here too, or each merge resets it.
      e.terminals = std::move(old.terminals);
      e.forwards = std::move(old.forwards);
      e.launching = std::move(old.launching);
      e.notice = std::move(old.notice);
      e.connection = std::move(old.connection);
      e.agent_status = std::move(old.agent_status);
      e.applications = std::move(old.applications);
      e.ssh_agent = old.ssh_agent;
      // The entry has been moved from, so a second listing of the same id must not find it.
      index.erase(it);
    } else {
      // A machine without an earlier entry starts from its saved settings, with default statuses
      // on its rules.
      SavedSettingsView saved = machine_settings_snapshot(state, e.id);
      e.ssh_agent = saved.ssh_agent;
      e.forwards = std::move(saved.forwards);
    }
    entries.push_back(std::move(e));
  }
  sort_machine_entries(entries);
  return entries;
}

void merge_request_list(std::vector<IslandEntry>& island,
                        const std::vector<norla::v1::PrivilegeRequestResource>& listed,
                        const std::function<std::string(const std::string&)>& machine_name) {
  std::unordered_set<std::string> ids;
  for (const auto& r : listed) ids.insert(r.id.to_string());
  // Entries from other routes stay, and so does one whose decision is under way, even when the
  // listing no longer contains it.
  std::erase_if(island, [&](const IslandEntry& e) {
    return e.route == PromptRoute::service && e.decision.kind != DecisionState::Kind::deciding &&
           !ids.contains(e.id);
  });
  for (const auto& r : listed) {
    std::string id = r.id.to_string();
    // Looks at the island as it grows, so an id listed twice is added once. Known entries are left
    // as they are, not updated.
    bool known = std::any_of(island.begin(), island.end(), [&](const IslandEntry& e) { return e.id == id; });
    if (known) continue;
    IslandEntry e;
    e.route = PromptRoute::service;
    e.id = std::move(id);
    e.machine_id = r.machine_id.to_string();
    // The name is looked up once, when the entry is added.
    e.machine = machine_name(e.machine_id);
    e.command_line = r.command_line;
    e.pam_service = r.pam_service;
    e.remote_host = r.remote_host;
    e.tty = r.tty;
    e.username = r.username;
    e.created = millis(r.created_at);
    e.expires = millis(r.expires_at);
    island.push_back(std::move(e));
  }
}

}  // namespace app::controller
