/*
 * Builds the JSON value the panel page draws, together with the images that value names.
 * build_panel_state hands the parts of the snapshot to small converters, which only read their
 * input; machine_json also appends to the icon list. The JSON holds an icon's name and the list
 * holds its bytes, so the two are joined by name. The top-level keys are the same in every state,
 * with null for an absent value, and nothing is kept between calls.
 */
#include "app/shell/panel_state.h"

#include <algorithm>
#include <variant>

#include "app/controller/applications.h"
#include "base/version.h"

namespace app::shell {

namespace {

using Json = nlohmann::json;
using namespace app::controller;

// Joins several lambdas into one callable for std::visit. An UpdateState alternative that none of
// the lambdas accepts is a compile error, so a new update state cannot be forgotten here.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} be written without naming the lambda types, which have no names to write.
template <class... F>
Overload(F...) -> Overload<F...>;

// Window icons are drawn at 40 pixels; the smallest image at least that
// large is the sharpest without waste.
constexpr std::uint32_t kIconWidth = 40;

// An empty string stays "" and only an absent one becomes null, so the page can tell them apart.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

const char* restriction_name(Restriction r) {
  switch (r) {
    case Restriction::suspended: return "suspended";
    case Restriction::banned: return "banned";
    case Restriction::deleting: return "deleting";
  }
  // Reached only by a value outside the enumerators above. The switch has no default, so compilers
  // can warn when a new enumerator lacks a case.
  return "suspended";
}

Json account_json(const AccountState& account) {
  // Indexed by the variant's position, so the order must match the alternatives of AccountState:
  // Usable, at index 7, reads "usable". Reordering or inserting an alternative without changing
  // this list gives wrong phases and no compile error.
  static constexpr const char* kPhases[] = {"starting",   "signed-out", "signing-in",  "not-registered",
                                            "agreements", "restricted", "unavailable", "usable"};
  Json j = Json::object();
  j["phase"] = kPhases[account.index()];
  // States without texts leave the name and email keys out rather than setting them to null.
  if (const AccountTexts* texts = account_texts(account)) {
    j["name"] = texts->name;
    j["email"] = texts->email;
  }
  if (const auto* restricted = std::get_if<account_state::Restricted>(&account)) {
    j["status"] = restriction_name(restricted->restriction);
  }
  // Signing in can be under way before there is an address; the key appears only once there is
  // one.
  if (const auto* signing_in = std::get_if<account_state::SigningIn>(&account); signing_in && signing_in->address) {
    j["address"] = *signing_in->address;
  }
  return j;
}

Json update_json(const UpdateState& update) {
  // The state words are what the page gets and do not follow the type names throughout: Launching
  // is "waiting" and HandingOver is "installing".
  return std::visit(Overload{
                        [](const update_state::Idle&) { return Json{{"state", "idle"}}; },
                        [](const update_state::Checking&) { return Json{{"state", "checking"}}; },
                        [](const update_state::UpToDate&) { return Json{{"state", "up-to-date"}}; },
                        [](const update_state::Available& a) {
                          return Json{{"state", "available"}, {"version", a.release.version}};
                        },
                        [](const update_state::Downloading& d) {
                          return Json{{"state", "downloading"}, {"done", d.received}, {"total", d.total}};
                        },
                        [](const update_state::Verifying&) { return Json{{"state", "verifying"}}; },
                        [](const update_state::Launching&) { return Json{{"state", "waiting"}}; },
                        [](const update_state::HandingOver&) { return Json{{"state", "installing"}}; },
                        [](const update_state::Failed& f) { return Json{{"state", "failed"}, {"error", f.text}}; },
                    },
                    update);
}

Json project_json(const ProjectRow& p, const std::optional<ProjectRow>& chosen) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  // The owner flag is tested first, so someone who is both owner and admin is shown as owner.
  j["role"] = p.owner ? "所有者" : p.admin ? "管理员" : "成员";
  j["suspended"] = p.no_access;
  // Compared by id alone, so the row still counts as current if its name or role differs from the
  // copy in s.project. With no project chosen it is false.
  j["current"] = chosen.has_value() && chosen->id == p.id;
  return j;
}

Json projects_json(const StateSnapshot& s) {
  Json items = Json::array();
  for (const auto& p : s.chooser.projects) items.push_back(project_json(p, s.project));
  Json j = Json::object();
  j["keyword"] = s.chooser.keyword;
  j["items"] = std::move(items);
  j["loaded"] = s.chooser.loaded;
  j["loading"] = s.chooser.loading;
  j["has_more"] = s.chooser.has_more;
  j["error"] = optional_text(s.chooser.error);
  return j;
}

Json connection_json(const ConnectionState& c) {
  switch (c.kind) {
    case ConnectionState::Kind::idle: return Json{{"state", "idle"}};
    case ConnectionState::Kind::connecting: return Json{{"state", "connecting"}};
    case ConnectionState::Kind::reconnecting: return Json{{"state", "reconnecting"}};
    case ConnectionState::Kind::connected: return Json{{"state", "connected"}};
    case ConnectionState::Kind::failed: {
      Json j{{"state", "failed"}};
      // A failure without its error value still reaches the page as a failure.
      j["error"] = c.error ? user_error_json(*c.error) : user_error_json(UserError{});
      return j;
    }
  }
  return Json{{"state", "idle"}};
}

Json terminal_json(const MachineTerminal& t, const TerminalTitles& titles) {
  Json j = Json::object();
  j["id"] = t.id;
  auto title = titles.find(t.id);
  // Null when the table has no entry for the terminal; an entry with an empty title gives "".
  j["title"] = title == titles.end() ? Json(nullptr) : Json(title->second);
  // Two kinds change their name on the way: interrupted becomes "reconnecting", and text becomes
  // "ended" with the text beside it.
  switch (t.status.kind) {
    case TerminalStatus::Kind::connecting: j["connection"] = Json{{"state", "connecting"}}; break;
    case TerminalStatus::Kind::connected: j["connection"] = Json{{"state", "connected"}}; break;
    case TerminalStatus::Kind::interrupted: j["connection"] = Json{{"state", "reconnecting"}}; break;
    case TerminalStatus::Kind::text: j["connection"] = Json{{"state", "ended"}, {"text", t.status.text}}; break;
  }
  return j;
}

Json agent_json(const MachineEntry& m) {
  Json state;
  // No status yet reads the same as the waiting kind.
  if (!m.agent_status) {
    state = Json{{"state", "waiting"}};
  } else {
    switch (m.agent_status->kind) {
      case AgentStatus::Kind::waiting: state = Json{{"state", "waiting"}}; break;
      case AgentStatus::Kind::in_use: state = Json{{"state", "in-use"}}; break;
      case AgentStatus::Kind::standby: state = Json{{"state", "standby"}}; break;
      case AgentStatus::Kind::not_allowed: state = Json{{"state", "not-allowed"}}; break;
      case AgentStatus::Kind::not_running: state = Json{{"state", "not-running"}}; break;
      case AgentStatus::Kind::failed: state = Json{{"state", "failed"}, {"error", m.agent_status->error}}; break;
    }
  }
  // The switch setting and the state are independent: an agent that is not enabled still carries a
  // state.
  return Json{{"enabled", m.ssh_agent}, {"state", std::move(state)}};
}

Json rule_json(const ForwardRule& r) {
  Json j = Json::object();
  // Two-way choices: a value other than local reads "remote", and on the next line one other than
  // tcp reads "udp".
  j["direction"] = r.direction == ForwardWay::local ? "local" : "remote";
  j["protocol"] = r.protocol == Protocol::tcp ? "tcp" : "udp";
  j["listen"] = format_socket_address(r.listen);
  j["target"] = format_socket_address(r.target);
  return j;
}

Json forward_json(const ForwardItem& f) {
  Json state;
  switch (f.status.kind) {
    case ForwardStatus::Kind::waiting: state = Json{{"state", "waiting"}}; break;
    case ForwardStatus::Kind::preparing: state = Json{{"state", "preparing"}}; break;
    case ForwardStatus::Kind::active:
      // The rule holds the address asked for and bound the one in use, which is null while it is
      // not known.
      state = Json{{"state", "active"}, {"bound", optional_text(f.status.bound)}, {"connections", f.status.connections}};
      break;
    case ForwardStatus::Kind::failed: state = Json{{"state", "failed"}, {"error", f.status.error}}; break;
  }
  return Json{{"rule", rule_json(f.rule)}, {"state", std::move(state)}};
}

// Duplicates are kept: an image used by two windows is listed twice under the same name.
void add_icon(std::vector<PanelIcon>& icons, const IconRef& icon) {
  icons.push_back(PanelIcon{icon.name, icon.mime_type, icon.bytes});
}

Json machine_json(const MachineEntry& m, const SessionWindows& windows, const TerminalTitles& titles,
                  std::vector<PanelIcon>& icons) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["hostname"] = m.hostname;
  j["online"] = m.online;
  j["desktop"] = m.desktop;
  j["terminal"] = m.terminal;

  // Null says there is no application list for this machine; an empty array says there is a list
  // with nothing in it.
  if (m.applications) {
    Json apps = Json::array();
    for (const auto& a : *m.applications) {
      Json app = Json::object();
      app["id"] = a.id;
      app["name"] = a.label;
      app["description"] = a.detail;
      app["search"] = a.search;
      // The name here and the bytes below come from the same IconRef, so a name written to the
      // state has its image in the list.
      app["icon"] = a.icon ? Json(a.icon->name) : Json(nullptr);
      if (a.icon) add_icon(icons, *a.icon);
      apps.push_back(std::move(app));
    }
    j["applications"] = std::move(apps);
  } else {
    j["applications"] = nullptr;
  }

  Json window_list = Json::array();
  // A machine without an entry in the table gets an empty array, not null.
  if (auto found = windows.find(m.id); found != windows.end()) {
    for (const auto& w : found->second) {
      std::optional<IconRef> icon = digest_name(w.icon, kIconWidth);
      Json window = Json::object();
      window["id"] = w.id;
      window["title"] = w.title;
      window["icon"] = icon ? Json(icon->name) : Json(nullptr);
      if (icon) add_icon(icons, *icon);
      window_list.push_back(std::move(window));
    }
  }
  j["windows"] = std::move(window_list);

  Json terminals = Json::array();
  for (const auto& t : m.terminals) terminals.push_back(terminal_json(t, titles));
  j["terminals"] = std::move(terminals);

  j["launching"] = optional_text(m.launching);
  j["connection"] = connection_json(m.connection);
  j["ssh_agent"] = agent_json(m);
  Json forwards = Json::array();
  for (const auto& f : m.forwards) forwards.push_back(forward_json(f));
  j["forwards"] = std::move(forwards);
  j["notice"] = m.notice ? Json{{"text", m.notice->text}, {"failed", m.notice->failed}} : Json(nullptr);
  return j;
}

}  // namespace

Json page_transfers(const StateSnapshot& snapshot, const PageTransfers& transfers) {
  Json out = Json::array();
  // Gives an empty array rather than null, so a reader can loop over the result without a check.
  if (!std::holds_alternative<account_state::Usable>(snapshot.account) || !snapshot.machines) return out;
  // Pointers into the caller's table, which does not change during the call; sorting moves them
  // instead of whole JSON records.
  std::vector<const PageTransfer*> chosen;
  for (const auto& entry : transfers) {
    bool listed = std::any_of(snapshot.machines->begin(), snapshot.machines->end(),
                              [&](const MachineEntry& m) { return m.id == entry.first; });
    if (!listed) continue;
    for (const auto& t : entry.second) chosen.push_back(&t);
  }
  // Entries arrive by ascending machine id, and stable sorting keeps that order for ties. With m1
  // holding 30 and 10 and m2 holding 10, the result is m1's 10, m2's 10, m1's 30.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const PageTransfer* a, const PageTransfer* b) { return a->began < b->began; });
  for (const PageTransfer* t : chosen) out.push_back(t->record);
  return out;
}

PanelState build_panel_state(const StateSnapshot& snapshot, const SessionWindows& windows,
                             const TerminalTitles& titles, const PageTransfers& transfers) {
  PanelState out;
  // A reference into the result, so the state is filled in place while machine_json appends to
  // out.icons beside it.
  Json& j = out.state;
  j = Json::object();
  j["version"] = base::kProgramVersion;
  j["account"] = account_json(snapshot.account);
  j["notice"] = snapshot.notice ? Json{{"title", snapshot.notice->title}, {"detail", optional_text(snapshot.notice->message)}}
                                : Json(nullptr);
  j["project"] = snapshot.project ? Json{{"id", snapshot.project->id}, {"name", snapshot.project->name}} : Json(nullptr);
  j["selecting"] = optional_text(snapshot.pending_project);
  j["projects"] = projects_json(snapshot);
  // Null means there are no machine rows to show; an empty array means the list is there and has
  // no machines.
  if (snapshot.machines) {
    Json machines = Json::array();
    // The icon list is filled by these calls, so it follows the machine order, with a machine's
    // application icons before its window icons.
    for (const auto& m : *snapshot.machines) machines.push_back(machine_json(m, windows, titles, out.icons));
    j["machines"] = std::move(machines);
  } else {
    j["machines"] = nullptr;
  }
  // Set independently of the rows, so an error can stand beside a machine list.
  j["machines_error"] = snapshot.machines_error ? user_error_json(*snapshot.machines_error) : Json(nullptr);
  j["update"] = update_json(snapshot.update);
  j["transfers"] = page_transfers(snapshot, transfers);
  return out;
}

}  // namespace app::shell
